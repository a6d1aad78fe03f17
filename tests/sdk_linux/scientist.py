"""A lab's script, as its scientist writes it against the installed
package: a second of all eight channels with their means and the rate,
then a few blocks as a live view would take them. Prints what it found;
sdk_linux_test.sh checks it against the demo scenario."""
import numpy
import zarnik

with zarnik.Zarnik() as zrk:
    print("driver", zrk.lib.folder)
    print("devices", zrk.open())
    zrk.command_mode()
    print("gain", zrk.read_setting("GAIN"))
    zrk.execute("RST")

    second = zrk.read(1.0)
    print("shape", second.values.shape[1], second.values.dtype)
    print("incomplete rows", int(numpy.isnan(second.values).any(axis=1).sum()))
    print("rows per second", round((len(second) - 1) / (second.times[-1] - second.times[0])))
    print("means", " ".join("%.2f" % m for m in numpy.nanmean(second.values, axis=0)))

    rows = 0
    for count, block in enumerate(zrk.blocks(0.2), start=1):
        rows += len(block)
        if count == 5:
            break
    print("blocks", count, "rows", rows, "lost", block.lost)
