// The limit of the engine's nn_forward: the matrix products of one block and
// nothing else, each a single Eigen product expression over matrices of the
// network's shapes. Per block, for each of the two layers the input
// projection of the 8 frames (W_ih [768 x inputs] times [inputs x 8]) and 8
// recurrent products (W_hh [768 x 192] times a 192-vector), then the output
// layer ([O x 192] times [192 x 8]). No normalisation, activations, state or
// tensor conversion.
#pragma once

#include <Eigen/Core>

namespace vox_bench {

class EngineLimit {
public:
    // F and O of the network: 514 and 257 for the noise suppressor, 1542 and
    // 771 for the echo canceller.
    EngineLimit(int input_features, int output_features);
    void run();
    float checksum() const { return logits_(0, 0); }

private:
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using ColMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
    RowMajor w_ih_[2], w_hh_[2], w_out_;
    RowMajor input_;            // [F x 8], as the engine's first layer reads it
    ColMajor layer_output_[2];  // [192 x 8]
    RowMajor gates_;            // [768 x 8]
    Eigen::VectorXf recurrent_;
    RowMajor logits_;           // [O x 8]
};

}  // namespace vox_bench
