// C += A * B with Eigen's matrix-matrix product kernel and packing buffers
// allocated once, for a row-major A [rows x depth], a row- or column-major
// B [depth x cols] and a row-major C [rows x cols].
//
// Why not the product expression `C.noalias() += A * B`: for a product of
// this size Eigen packs its operands into buffers it allocates on every call,
// on the heap (a column-major C: the whole weight matrix is one block) or on
// the stack (a row-major C: 40-50 KB, three times the stack budget of an
// audio thread's block call). This class is that very expression's code path
// (general_matrix_matrix_product with the blocking sizes the expression
// computes: the same kernel, the same arithmetic), given buffers made here.
// It relies on Eigen's internal GEMM interface, unchanged from 3.3 to 3.4;
// the static_assert below stops a build with another Eigen until it is
// checked (tests/engine compare the result with the expression's).
#pragma once

#include <Eigen/Core>
#include <vector>

static_assert(EIGEN_WORLD_VERSION == 3 && (EIGEN_MAJOR_VERSION == 3 || EIGEN_MAJOR_VERSION == 4),
              "PackedProduct uses Eigen's internal GEMM interface of Eigen 3.3 and 3.4");

namespace vox_engine {

class PackedProduct {
public:
    PackedProduct(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth)
        : rows_(rows), cols_(cols), depth_(depth), blocking_(rows, cols, depth) {}

    // c += a * b; b is [depth x cols], row-major when b_row_major.
    void add(const float* a, const float* b, bool b_row_major, float* c) {
        if (b_row_major) {
            run<Eigen::RowMajor>(a, b, cols_, c);
        } else {
            run<Eigen::ColMajor>(a, b, depth_, c);
        }
    }

private:
    // The blocking sizes Eigen's product expression chooses for a row-major
    // result (gemm_blocking_space<RowMajor, ...>: the product is computed
    // transposed, so its "rows" are C's columns), with buffers of their size.
    class Blocking : public Eigen::internal::level3_blocking<float, float> {
    public:
        Blocking(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
            this->m_mc = cols;
            this->m_nc = rows;
            this->m_kc = depth;
            Eigen::internal::computeProductBlockingSizes<float, float, 1>(this->m_kc, this->m_mc, this->m_nc, Eigen::Index{1});
            a_.resize(size_t(this->m_mc * this->m_kc));
            b_.resize(size_t(this->m_nc * this->m_kc));
            this->m_blockA = a_.data();
            this->m_blockB = b_.data();
        }

    private:
        std::vector<float, Eigen::aligned_allocator<float>> a_, b_;
    };

    template <int BOrder>
    void run(const float* a, const float* b, Eigen::Index b_stride, float* c) {
        using Gemm = Eigen::internal::general_matrix_matrix_product<Eigen::Index, float, Eigen::RowMajor, false, float,
                                                                    BOrder, false, Eigen::RowMajor, 1>;
        Gemm::run(rows_, cols_, depth_, a, depth_, b, b_stride, c, 1, cols_, 1.0f, blocking_);
    }

    Eigen::Index rows_, cols_, depth_;
    Blocking blocking_;
};

}  // namespace vox_engine
