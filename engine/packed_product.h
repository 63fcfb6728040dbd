// C += A * B with Eigen's matrix-matrix product kernel and packing buffers
// made at open, for a row-major A [rows x depth], a row- or column-major
// B [depth x cols] and a row-major C [rows x cols].
//
// Why not the product expression `C.noalias() += A * B`: for a product of
// this size Eigen packs its operands into buffers it allocates on every call,
// on the heap (a column-major C: the whole weight matrix is one block) or on
// the stack (a row-major C: 40-50 KB, three times the stack budget of an
// audio thread's block call). This is that very expression's code path
// (general_matrix_matrix_product with the blocking sizes the expression
// computes: the same kernel, the same arithmetic), given buffers made at
// open. It relies on Eigen's internal GEMM interface, unchanged from 3.3 to
// 3.4; the static_assert below stops a build with another Eigen until it is
// checked (tests/engine compare the result with the expression's).
//
// Included only by mask_kernels.cpp: the blocking depends on the instruction
// set that file is compiled for.
#pragma once

#include <Eigen/Core>

#include "network_kernels.h"

static_assert(EIGEN_WORLD_VERSION == 3 && (EIGEN_MAJOR_VERSION == 3 || EIGEN_MAJOR_VERSION == 4),
              "the packed product uses Eigen's internal GEMM interface of Eigen 3.3 and 3.4");

namespace vox_engine {
namespace VOX_KERNEL_NAMESPACE {

// The blocking sizes Eigen's product expression chooses for a row-major
// result (gemm_blocking_space<RowMajor, ...>: the product is computed
// transposed, so its "rows" are C's columns), and the buffers they need.
inline ProductPlan plan_product(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    Eigen::Index kc = depth, mc = cols, nc = rows;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, Eigen::Index{1});
    ProductPlan plan;
    plan.mc = long(mc);
    plan.nc = long(nc);
    plan.kc = long(kc);
    plan.packed_a_floats = size_t(mc * kc);
    plan.packed_b_floats = size_t(nc * kc);
    return plan;
}

// c += a * b; b is [depth x cols], row-major when b_row_major.
class PackedProduct {
public:
    PackedProduct(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth, const ProductPlan& plan, float* packed_a,
                  float* packed_b)
        : rows_(rows), cols_(cols), depth_(depth), blocking_(plan, packed_a, packed_b) {}

    void add(const float* a, const float* b, bool b_row_major, float* c) {
        if (b_row_major) {
            run<Eigen::RowMajor>(a, b, cols_, c);
        } else {
            run<Eigen::ColMajor>(a, b, depth_, c);
        }
    }

private:
    class Blocking : public Eigen::internal::level3_blocking<float, float> {
    public:
        Blocking(const ProductPlan& plan, float* packed_a, float* packed_b) {
            this->m_mc = plan.mc;
            this->m_nc = plan.nc;
            this->m_kc = plan.kc;
            this->m_blockA = packed_a;
            this->m_blockB = packed_b;
        }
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

}  // namespace VOX_KERNEL_NAMESPACE
}  // namespace vox_engine
