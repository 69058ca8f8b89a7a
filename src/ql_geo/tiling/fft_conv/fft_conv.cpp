#include "ql_geo/tiling/fft_conv/fft_conv.hpp"

#include <algorithm>
#include <bit>

namespace ql_geo::tiling::fft_conv {

std::size_t padded_size(std::size_t size) { return std::max<std::size_t>(64, std::bit_ceil(size + (kKernelSide - 1))); }

void transform_cols(std::span<std::complex<double>> spectrum, std::size_t rows, std::size_t spectrum_cols,
                    const ComplexFft& transform) {
  // One strip of up to kMaxBatch columns at a time, gathered into split planes that stay in
  // the cache through every pass, then written back.
  std::vector<double> planes(2 * rows * kMaxBatch);
  std::vector<double> scratch(transform.scratch_len());
  double* re = planes.data();
  double* im = re + rows * kMaxBatch;
  for (std::size_t c0 = 0; c0 < spectrum_cols; c0 += kMaxBatch) {
    const std::size_t batch = std::min(kMaxBatch, spectrum_cols - c0);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::complex<double>* src = spectrum.data() + r * spectrum_cols + c0;
      for (std::size_t b = 0; b < batch; ++b) {
        re[r * batch + b] = src[b].real();
        im[r * batch + b] = src[b].imag();
      }
    }
    transform.run(re, im, batch, scratch.data());
    for (std::size_t r = 0; r < rows; ++r) {
      std::complex<double>* dst = spectrum.data() + r * spectrum_cols + c0;
      for (std::size_t b = 0; b < batch; ++b) dst[b] = {re[r * batch + b], im[r * batch + b]};
    }
  }
}

std::vector<std::complex<double>> forward_2d(const double* real, std::size_t rows, std::size_t cols, std::size_t stride,
                                             std::size_t rows_pad, std::size_t cols_pad, std::size_t spectrum_cols,
                                             const RealFft& row_forward, const ComplexFft& col_forward) {
  std::vector<std::complex<double>> spectrum = mapped_list(rows_pad * spectrum_cols, std::complex<double>());
  std::vector<double> scratch(row_forward.scratch_len());
  (void)cols_pad;
  // The rows beyond `rows` are zero, and so is their transform: they stay as allocated.
  for (std::size_t r0 = 0; r0 < rows; r0 += kMaxBatch) {
    const std::size_t batch = std::min(kMaxBatch, rows - r0);
    row_forward.forward(real + r0 * stride, stride, cols, spectrum.data() + r0 * spectrum_cols, spectrum_cols, batch,
                        scratch.data());
  }
  transform_cols(spectrum, rows_pad, spectrum_cols, col_forward);
  return spectrum;
}

Conv2dPlan::Conv2dPlan(std::span<const double> kernel, std::size_t rows, std::size_t cols)
    : rows_pad_(padded_size(rows)), cols_pad_(padded_size(cols)), spectrum_cols_(cols_pad_ / 2 + 1) {
  row_forward_ = std::make_shared<const RealFft>(cols_pad_, false);
  row_inverse_ = std::make_shared<const RealFft>(cols_pad_, true);
  col_forward_ = std::make_shared<const ComplexFft>(rows_pad_, false);
  col_inverse_ = std::make_shared<const ComplexFft>(rows_pad_, true);
  // The kernel sits in the top-left corner of the padded array.
  kernel_spectrum_ = forward_2d(kernel.data(), kKernelSide, kKernelSide, kKernelSide, rows_pad_, cols_pad_,
                                spectrum_cols_, *row_forward_, *col_forward_);
}

std::vector<double> Conv2dPlan::convolve_same(std::span<const double> input, std::size_t rows,
                                              std::size_t cols) const {
  // The rows forward, as forward_2d does them.
  std::vector<std::complex<double>> x = mapped_list(rows_pad_ * spectrum_cols_, std::complex<double>());
  {
    std::vector<double> scratch(row_forward_->scratch_len());
    for (std::size_t r0 = 0; r0 < rows; r0 += kMaxBatch) {
      const std::size_t batch = std::min(kMaxBatch, rows - r0);
      row_forward_->forward(input.data() + r0 * cols, cols, cols, x.data() + r0 * spectrum_cols_, spectrum_cols_, batch,
                            scratch.data());
    }
  }
  // Then, one strip of columns at a time while it stays in the cache: the forward column
  // transform, the product with the kernel spectrum bin by bin (separate multiplications and
  // additions), and the inverse column transform. Each bin sees the operations of the three
  // passes run one after another over the whole spectrum.
  {
    const ComplexFft& fwd = *col_forward_;
    const ComplexFft& inv = *col_inverse_;
    const std::size_t n = rows_pad_, sc = spectrum_cols_;
    std::vector<double> planes(2 * n * kMaxBatch);
    std::vector<double> scratch(std::max(fwd.scratch_len(), inv.scratch_len()));
    double* re = planes.data();
    double* im = re + n * kMaxBatch;
    const std::complex<double>* k = kernel_spectrum_.data();
    for (std::size_t c0 = 0; c0 < sc; c0 += kMaxBatch) {
      const std::size_t batch = std::min(kMaxBatch, sc - c0);
      for (std::size_t r = 0; r < n; ++r) {
        const std::complex<double>* src = x.data() + r * sc + c0;
        for (std::size_t b = 0; b < batch; ++b) {
          re[r * batch + b] = src[b].real();
          im[r * batch + b] = src[b].imag();
        }
      }
      fwd.run(re, im, batch, scratch.data());
      for (std::size_t r = 0; r < n; ++r) {
        const std::complex<double>* kr_row = k + r * sc + c0;
        for (std::size_t b = 0; b < batch; ++b) {
          const double xr = re[r * batch + b], xi = im[r * batch + b];
          const double kr = kr_row[b].real(), ki = kr_row[b].imag();
          const double pr = xr * kr - xi * ki;
          const double pi = xr * ki + xi * kr;
          re[r * batch + b] = pr;
          im[r * batch + b] = pi;
        }
      }
      inv.run(re, im, batch, scratch.data());
      // Only the rows that reach the output go back.
      for (std::size_t r = kKernelRadius; r < rows + kKernelRadius; ++r) {
        std::complex<double>* dst = x.data() + r * sc + c0;
        for (std::size_t b = 0; b < batch; ++b) dst[b] = {re[r * batch + b], im[r * batch + b]};
      }
    }
  }
  // Only the rows 24 .. rows + 23 of the inverse reach the output; they go back a batch at a
  // time through a small buffer, scaled once.
  const double scale = 1.0 / static_cast<double>(rows_pad_ * cols_pad_);
  std::vector<double> out = mapped_list(rows * cols, 0.0);
  std::vector<double> buffer(kMaxBatch * cols_pad_);
  std::vector<double> scratch(row_inverse_->scratch_len());
  for (std::size_t i0 = 0; i0 < rows; i0 += kMaxBatch) {
    const std::size_t batch = std::min(kMaxBatch, rows - i0);
    row_inverse_->inverse(x.data() + (i0 + kKernelRadius) * spectrum_cols_, spectrum_cols_, buffer.data(), cols_pad_,
                          batch, scratch.data());
    for (std::size_t b = 0; b < batch; ++b) {
      const double* src = buffer.data() + b * cols_pad_ + kKernelRadius;
      double* dst = out.data() + (i0 + b) * cols;
      for (std::size_t j = 0; j < cols; ++j) dst[j] = src[j] * scale;
    }
  }
  return out;
}

}  // namespace ql_geo::tiling::fft_conv
