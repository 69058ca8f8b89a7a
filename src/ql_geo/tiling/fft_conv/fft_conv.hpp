// A planned two-dimensional linear convolution of real grids with one fixed 49 × 49 kernel, by
// transforms of power-of-two sizes: real transforms along the rows, complex ones along the
// columns, all unnormalised, and one scale 1 / (rows_pad × cols_pad) at the end.
//
// The output has the input's shape and the kernel's centre cell (24, 24) lies on the output
// cell: output (i, j) = Σ kernel(a, b) × input(i + 24 − a, j + 24 − b) over a, b < 49, input
// outside the grid taken as 0. This is a true convolution (the kernel applied mirrored about its
// centre), exact up to the rounding of the transforms.
//
// A plan is read-only once built: any number of threads may convolve with one plan at the same
// time, every call allocating its own working storage.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/fft_conv/fft.hpp"

namespace ql_geo::tiling::fft_conv {

inline constexpr std::size_t kKernelSide = 49;
inline constexpr std::size_t kKernelRadius = 24;

// A list of n copies of `value` on freshly mapped pages: the convolutions and the blocks of the
// wind blend fill several lists of megabytes each, from several threads at once, and mapping
// their pages in large pieces first (one call per piece, not one fault per page) keeps the
// threads from queueing on the page faults.
template <class T>
std::vector<T> mapped_list(std::size_t n, T value) {
  std::vector<T> list;
  if (n > list.max_size()) throw std::bad_alloc();  // a size no buffer can hold: out of memory
  list.reserve(n);
  ql_base::parallel::prefault(list.data(), n * sizeof(T));
  list.assign(n, value);
  return list;
}

// The smallest power of two not below size + 48 (the padding that keeps the circular
// convolution of the transforms equal to the linear one); at least 64.
std::size_t padded_size(std::size_t size);

class Conv2dPlan {
 public:
  // A plan for inputs of at most rows × cols cells (both at least 1), kernel value i × 49 + j
  // being kernel row i, column j (2401 values; further values are not read).
  Conv2dPlan(std::span<const double> kernel, std::size_t rows, std::size_t cols);

  // The convolution of rows × cols input values (row-major), rows + 48 <= rows_pad and
  // cols + 48 <= cols_pad, as rows × cols values.
  std::vector<double> convolve_same(std::span<const double> input, std::size_t rows, std::size_t cols) const;

  std::size_t rows_pad() const noexcept { return rows_pad_; }
  std::size_t cols_pad() const noexcept { return cols_pad_; }
  std::size_t spectrum_cols() const noexcept { return spectrum_cols_; }
  std::size_t kernel_side() const noexcept { return kKernelSide; }
  const std::vector<std::complex<double>>& kernel_spectrum() const noexcept { return kernel_spectrum_; }

 private:
  std::vector<std::complex<double>> kernel_spectrum_;  // rows_pad × spectrum_cols, row-major
  std::shared_ptr<const RealFft> row_forward_;
  std::shared_ptr<const RealFft> row_inverse_;
  std::shared_ptr<const ComplexFft> col_forward_;
  std::shared_ptr<const ComplexFft> col_inverse_;
  std::size_t rows_pad_ = 0;
  std::size_t cols_pad_ = 0;
  std::size_t spectrum_cols_ = 0;
};

// The forward transform of a real rows_pad × cols_pad array whose first `rows` rows hold
// `cols` values each at `real` (row stride `stride`) and which is zero elsewhere: a new
// rows_pad × spectrum_cols complex array, rows by `row_forward`, then columns by `col_forward`.
std::vector<std::complex<double>> forward_2d(const double* real, std::size_t rows, std::size_t cols, std::size_t stride,
                                             std::size_t rows_pad, std::size_t cols_pad, std::size_t spectrum_cols,
                                             const RealFft& row_forward, const ComplexFft& col_forward);

// The complex transform of length `rows` along every column of a rows × spectrum_cols complex
// array, in place. Columns go through the transform a few at a time, each with exactly the
// arithmetic it would see alone.
void transform_cols(std::span<std::complex<double>> spectrum, std::size_t rows, std::size_t spectrum_cols,
                    const ComplexFft& transform);

}  // namespace ql_geo::tiling::fft_conv
