#include "ql_geo/tiling/fft_conv/fft.hpp"

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstring>
#include <numbers>
#include <type_traits>
#include <utility>

namespace ql_geo::tiling::fft_conv {

namespace {

// The planes of one side of a pass: B values of each index side by side.
struct Planes {
  double* re;
  double* im;
};

// Two lanes of doubles: each lane sees exactly the operations a lone double would (no fused
// multiply-add, no reordering), so a transform's bits do not depend on how its loop is cut.
using Pair = double __attribute__((vector_size(16)));

template <class V>
inline V load(const double* p) {
  if constexpr (std::is_same_v<V, double>) {
    return *p;
  } else {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class V>
inline void store(double* p, V v) {
  if constexpr (std::is_same_v<V, double>)
    *p = v;
  else
    std::memcpy(p, &v, sizeof v);
}

template <class V>
inline constexpr std::size_t kLanes = sizeof(V) / sizeof(double);

// One radix-2 pass of the self-sorting transform: sub-length L = 2m, stride s (L × s = n).
// Index q + s × p of the input pairs with q + s × (p + m); the outputs go to q + s × 2p and
// q + s × (2p + 1). For a fixed p the run over q and the batch is contiguous: length s × B.
template <class V>
inline void butterfly2(const double* ar, const double* ai, const double* br, const double* bi, double* y0r,
                       double* y0i, double* y1r, double* y1i, std::size_t t, double wr, double wi) {
  const V a_r = load<V>(ar + t), a_i = load<V>(ai + t), b_r = load<V>(br + t), b_i = load<V>(bi + t);
  const V d_r = a_r - b_r, d_i = a_i - b_i;
  store<V>(y0r + t, a_r + b_r);
  store<V>(y0i + t, a_i + b_i);
  store<V>(y1r + t, d_r * wr - d_i * wi);
  store<V>(y1i + t, d_r * wi + d_i * wr);
}

void pass2(Planes x, Planes y, std::size_t m, std::size_t s, std::size_t batch, const double* tw_re,
           const double* tw_im) {
  const std::size_t run = s * batch;
  for (std::size_t p = 0; p < m; ++p) {
    const double wr = tw_re[p * s], wi = tw_im[p * s];
    const double *ar = x.re + p * run, *ai = x.im + p * run;
    const double *br = x.re + (p + m) * run, *bi = x.im + (p + m) * run;
    double *y0r = y.re + 2 * p * run, *y0i = y.im + 2 * p * run;
    double *y1r = y0r + run, *y1i = y0i + run;
    std::size_t t = 0;
    for (; t + kLanes<Pair> <= run; t += kLanes<Pair>)
      butterfly2<Pair>(ar, ai, br, bi, y0r, y0i, y1r, y1i, t, wr, wi);
    for (; t < run; ++t) butterfly2<double>(ar, ai, br, bi, y0r, y0i, y1r, y1i, t, wr, wi);
  }
}

// One radix-4 pass: sub-length L = 4m, stride s. Inputs q + s × (p + k m), outputs
// q + s × (4p + k), k = 0..3, with the twiddles of p × s, 2p × s and 3p × s. `Inverse` turns
// the sign of the quarter turn.
struct Twiddles {
  double w1r, w1i, w2r, w2i, w3r, w3i;
};

template <bool Inverse, class V>
inline void butterfly4(const double* const* in, double* const* out, std::size_t t, const Twiddles& w) {
  const V ar = load<V>(in[0] + t), ai = load<V>(in[1] + t), br = load<V>(in[2] + t), bi = load<V>(in[3] + t);
  const V cr = load<V>(in[4] + t), ci = load<V>(in[5] + t), dr = load<V>(in[6] + t), di = load<V>(in[7] + t);
  const V apc_r = ar + cr, apc_i = ai + ci;
  const V amc_r = ar - cr, amc_i = ai - ci;
  const V bpd_r = br + dr, bpd_i = bi + di;
  const V bmd_r = br - dr, bmd_i = bi - di;
  // The quarter turn of (b - d): −i (b − d) forward, +i (b − d) inverse.
  const V q_r = Inverse ? -bmd_i : bmd_i;
  const V q_i = Inverse ? bmd_r : -bmd_r;
  store<V>(out[0] + t, apc_r + bpd_r);
  store<V>(out[1] + t, apc_i + bpd_i);
  const V u1r = amc_r + q_r, u1i = amc_i + q_i;
  store<V>(out[2] + t, u1r * w.w1r - u1i * w.w1i);
  store<V>(out[3] + t, u1r * w.w1i + u1i * w.w1r);
  const V u2r = apc_r - bpd_r, u2i = apc_i - bpd_i;
  store<V>(out[4] + t, u2r * w.w2r - u2i * w.w2i);
  store<V>(out[5] + t, u2r * w.w2i + u2i * w.w2r);
  const V u3r = amc_r - q_r, u3i = amc_i - q_i;
  store<V>(out[6] + t, u3r * w.w3r - u3i * w.w3i);
  store<V>(out[7] + t, u3r * w.w3i + u3i * w.w3r);
}

template <bool Inverse>
void pass4(Planes x, Planes y, std::size_t m, std::size_t s, std::size_t batch, const double* tw_re,
           const double* tw_im) {
  const std::size_t run = s * batch;
  for (std::size_t p = 0; p < m; ++p) {
    const Twiddles w{tw_re[p * s],     tw_im[p * s],     tw_re[2 * p * s],
                     tw_im[2 * p * s], tw_re[3 * p * s], tw_im[3 * p * s]};
    const double* in[8] = {x.re + p * run,           x.im + p * run,           x.re + (p + m) * run,
                           x.im + (p + m) * run,     x.re + (p + 2 * m) * run, x.im + (p + 2 * m) * run,
                           x.re + (p + 3 * m) * run, x.im + (p + 3 * m) * run};
    double* out[8];
    for (int k = 0; k < 4; ++k) {
      out[2 * k] = y.re + (4 * p + k) * run;
      out[2 * k + 1] = y.im + (4 * p + k) * run;
    }
    std::size_t t = 0;
    for (; t + kLanes<Pair> <= run; t += kLanes<Pair>) butterfly4<Inverse, Pair>(in, out, t, w);
    for (; t < run; ++t) butterfly4<Inverse, double>(in, out, t, w);
  }
}

}  // namespace

ComplexFft::ComplexFft(std::size_t n, bool inverse) : n_(n), inverse_(inverse), tw_re_(n), tw_im_(n) {
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    tw_re_[k] = std::cos(angle);
    tw_im_[k] = sign * std::sin(angle);
  }
}

void ComplexFft::run(double* re, double* im, std::size_t batch, double* scratch) const {
  if (n_ <= 1) return;
  Planes x{re, im};
  Planes y{scratch, scratch + n_ * batch};
  std::size_t len = n_, s = 1;
  bool in_scratch = false;
  if (std::countr_zero(n_) % 2 == 1) {
    pass2(x, y, len / 2, s, batch, tw_re_.data(), tw_im_.data());
    std::swap(x, y);
    in_scratch = !in_scratch;
    len /= 2;
    s *= 2;
  }
  while (len > 1) {
    if (inverse_)
      pass4<true>(x, y, len / 4, s, batch, tw_re_.data(), tw_im_.data());
    else
      pass4<false>(x, y, len / 4, s, batch, tw_re_.data(), tw_im_.data());
    std::swap(x, y);
    in_scratch = !in_scratch;
    len /= 4;
    s *= 4;
  }
  if (in_scratch) {
    std::memcpy(re, x.re, n_ * batch * sizeof(double));
    std::memcpy(im, x.im, n_ * batch * sizeof(double));
  }
}

void ComplexFft::run_interleaved(std::complex<double>* data, double* scratch) const {
  double* re = scratch + scratch_len();
  double* im = re + n_;
  for (std::size_t e = 0; e < n_; ++e) {
    re[e] = data[e].real();
    im[e] = data[e].imag();
  }
  run(re, im, 1, scratch);
  for (std::size_t e = 0; e < n_; ++e) data[e] = {re[e], im[e]};
}

RealFft::RealFft(std::size_t n, bool inverse) : n_(n), half_(n / 2, inverse), split_re_(n / 2), split_im_(n / 2) {
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    split_re_[k] = std::cos(angle);
    split_im_[k] = -std::sin(angle);
  }
}

void RealFft::forward(const double* in, std::size_t in_stride, std::size_t in_len, std::complex<double>* out,
                      std::size_t out_stride, std::size_t batch, double* scratch) const {
  const std::size_t h = n_ / 2;
  double* zr = scratch + half_.scratch_len();
  double* zi = zr + h * batch;
  // Even samples as the real parts, odd samples as the imaginary parts.
  for (std::size_t b = 0; b < batch; ++b) {
    const double* row = in + b * in_stride;
    const std::size_t pairs = std::min(h, in_len / 2);
    for (std::size_t j = 0; j < pairs; ++j) {
      zr[j * batch + b] = row[2 * j];
      zi[j * batch + b] = row[2 * j + 1];
    }
    for (std::size_t j = pairs; j < h; ++j) {
      zr[j * batch + b] = 2 * j < in_len ? row[2 * j] : 0.0;
      zi[j * batch + b] = 0.0;
    }
  }
  half_.run(zr, zi, batch, scratch);
  // Split: with A = Z[k] and B = conj(Z[h − k]), the transform of the even samples is
  // (A + B) / 2, that of the odd ones (A − B) / 2i, and X[k] = even + w^k × odd.
  for (std::size_t b = 0; b < batch; ++b) {
    std::complex<double>* row = out + b * out_stride;
    const double z0r = zr[b], z0i = zi[b];
    row[0] = {z0r + z0i, 0.0};
    row[h] = {z0r - z0i, 0.0};
    for (std::size_t k = 1; k < h; ++k) {
      const double ar = zr[k * batch + b], ai = zi[k * batch + b];
      const double br = zr[(h - k) * batch + b], bi = zi[(h - k) * batch + b];
      const double er = (ar + br) * 0.5, ei = (ai - bi) * 0.5;
      const double o_r = (ai + bi) * 0.5, o_i = (br - ar) * 0.5;
      const double wr = split_re_[k], wi = split_im_[k];
      row[k] = {er + (o_r * wr - o_i * wi), ei + (o_r * wi + o_i * wr)};
    }
  }
}

void RealFft::inverse(const std::complex<double>* in, std::size_t in_stride, double* out, std::size_t out_stride,
                      std::size_t batch, double* scratch) const {
  const std::size_t h = n_ / 2;
  double* zr = scratch + half_.scratch_len();
  double* zi = zr + h * batch;
  // Z'[k] = (X[k] + conj(X[h − k])) + i × conj(w^k) × (X[k] − conj(X[h − k])), twice the
  // spectrum of the packed even/odd samples; its inverse of length h gives n × the samples.
  for (std::size_t b = 0; b < batch; ++b) {
    const std::complex<double>* row = in + b * in_stride;
    const double x0 = row[0].real(), xh = row[h].real();
    zr[b] = x0 + xh;
    zi[b] = x0 - xh;
    for (std::size_t k = 1; k < h; ++k) {
      const double ar = row[k].real(), ai = row[k].imag();
      const double cr = row[h - k].real(), ci = -row[h - k].imag();
      const double sr = ar + cr, si = ai + ci;
      const double dr = ar - cr, di = ai - ci;
      const double wr = split_re_[k], wi = split_im_[k];
      zr[k * batch + b] = sr + (wi * dr - wr * di);
      zi[k * batch + b] = si + (wi * di + wr * dr);
    }
  }
  half_.run(zr, zi, batch, scratch);
  for (std::size_t b = 0; b < batch; ++b) {
    double* row = out + b * out_stride;
    for (std::size_t j = 0; j < h; ++j) {
      row[2 * j] = zr[j * batch + b];
      row[2 * j + 1] = zi[j * batch + b];
    }
  }
}

}  // namespace ql_geo::tiling::fft_conv
