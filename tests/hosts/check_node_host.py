"""Checks an example Node.js host's run against node_host.zrk.

    check_node_host.py OUTPUT SAMPLES COUNT

OUTPUT is what the host printed, SAMPLES its dump ("channel value" a line).
The scenario streams the counting sequence on channels 1..8 in turn with
gain 2 and offset 1, so the k-th sample of a channel is 2k - 1: every
sample after the first is fixed by the one before it.
"""
import re
import sys


def main(output_path, samples_path, count):
    output = open(output_path).read()
    expected_lines = [
        r"driver 2\.1, OPENPORT 0 \(success\), 1 device\(s\)",
        r"FWVER\? 0 4\.20",
        r"THRESH=1\.25 0, THRESH\? 0 1\.25",
        rf"samples {count} in",
    ]
    if "SETQUEUEMODE" in output:
        expected_lines += [r"SETQUEUEMODE 0", r"lost 0"]
    failures = [line for line in expected_lines if not re.search(line, output)]

    samples = [tuple(line.split()) for line in open(samples_path) if line.strip()]
    samples = [(int(c), float(v)) for c, v in samples]
    if len(samples) != count:
        failures.append(f"{len(samples)} samples dumped, not {count}")
    for i, (channel, value) in enumerate(samples):
        k = (value + 1) / 2
        if not 1 <= channel <= 8 or k != int(k):
            failures.append(f"sample {i}: channel {channel} value {value} is not of the sequence")
            break
        if i == 0:
            continue
        before_channel, before_value = samples[i - 1]
        before_k = (before_value + 1) / 2
        want = (before_channel % 8 + 1, before_k + (1 if before_channel == 8 else 0))
        if (channel, k) != want:
            failures.append(f"sample {i}: channel {channel} k {k} after channel {before_channel} k {before_k}")
            break

    for failure in failures:
        print("FAILED:", failure)
    print(f"{'FAILED' if failures else 'ok'}: {len(samples)} samples checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
