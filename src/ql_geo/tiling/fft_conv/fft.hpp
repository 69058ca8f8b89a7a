// Planned power-of-two fast Fourier transforms in double precision, unnormalised: a forward
// transform followed by the inverse multiplies every value by the length.
//
// Every transform runs over a batch of B independent signals at once, stored as separate real
// and imaginary planes with the B values of one index side by side (value (index e, signal b) at
// e × B + b): the innermost loop of every step then runs over the batch, contiguous in memory,
// and each signal still sees exactly the arithmetic of a transform run on it alone, so the batch
// width never changes a result. A plan is immutable after construction and may run on any
// number of threads at once, each run with its own scratch area.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace ql_geo::tiling::fft_conv {

// The widest batch a run takes.
inline constexpr std::size_t kMaxBatch = 8;

// A complex transform of length n (a power of two, at least 1), by radix-4 passes (and one
// radix-2 pass when log2 n is odd) that alternate between the data and the scratch planes.
class ComplexFft {
 public:
  ComplexFft(std::size_t n, bool inverse);

  std::size_t len() const noexcept { return n_; }
  bool inverse() const noexcept { return inverse_; }
  // Doubles of scratch a batched run needs (two planes of len() × kMaxBatch).
  std::size_t scratch_len() const noexcept { return 2 * n_ * kMaxBatch; }

  // Transforms `batch` (1..kMaxBatch) signals in place, held in re[e × batch + b] and
  // im[e × batch + b]; `scratch` holds scratch_len() doubles.
  void run(double* re, double* im, std::size_t batch, double* scratch) const;

  // One signal of n interleaved complex values, in place, with `scratch` of scratch_len()
  // doubles plus 2 × n more (the split planes).
  void run_interleaved(std::complex<double>* data, double* scratch) const;
  std::size_t interleaved_scratch_len() const noexcept { return scratch_len() + 2 * n_; }

 private:
  std::size_t n_;
  bool inverse_;
  std::vector<double> tw_re_, tw_im_;  // exp(∓2πi k / n), k < n
};

// The real transforms of length n (a power of two, at least 2) by the complex transform of
// length n / 2 and the split step between a real signal and its n / 2 + 1 bins.
class RealFft {
 public:
  explicit RealFft(std::size_t n, bool inverse);

  std::size_t len() const noexcept { return n_; }
  std::size_t bins() const noexcept { return n_ / 2 + 1; }
  std::size_t scratch_len() const noexcept { return half_.scratch_len() + 2 * (n_ / 2) * kMaxBatch; }

  // Forward: `batch` real rows (row b at in + b × in_stride) to their bins (row b at
  // out + b × out_stride, bins() values). A row holds in_len <= n values and is taken as
  // zero-padded to n. The input is only read.
  void forward(const double* in, std::size_t in_stride, std::size_t in_len, std::complex<double>* out,
               std::size_t out_stride, std::size_t batch, double* scratch) const;
  // Inverse: `batch` rows of bins() bins to n real values each. The imaginary parts of the
  // first and last bin are taken as zero. The bins are only read.
  void inverse(const std::complex<double>* in, std::size_t in_stride, double* out, std::size_t out_stride,
               std::size_t batch, double* scratch) const;

 private:
  std::size_t n_;
  ComplexFft half_;
  std::vector<double> split_re_, split_im_;  // exp(-2πi k / n), k < n / 2
};

}  // namespace ql_geo::tiling::fft_conv
