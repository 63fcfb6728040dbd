"""Writes a model file with synthetic weights of the right shapes (no
training), for tests and benchmarks while no trained model exists:

    /usr/bin/python3 train/make_test_model.py ns designed 1 synthetic_ns.vxm
    /usr/bin/python3 train/make_test_model.py aec none 1 synthetic_aec.vxm

The weights come from the seed alone (vxm.synthetic_tensors); the C++ tests
make the same bytes (tests/support/vxm_writer.cpp), so reference outputs
recorded for such a model need no model file in the repository.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxm  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("network", choices=sorted(vxm.NETWORKS))
    parser.add_argument("synthesis", choices=sorted(vxm.SYNTHESES))
    parser.add_argument("seed", type=int)
    parser.add_argument("out")
    args = parser.parse_args()
    data = vxm.synthetic_model_bytes(args.network, args.synthesis, args.seed)
    with open(args.out, "wb") as f:
        f.write(data)
    print(f"{args.out}: {len(data)} bytes, CRC-32 {vxm.parse_model(data).crc:08x}")


if __name__ == "__main__":
    main()
