// The C# binding under Mono against libzarnik.so and the simulator's
// libftd2xx.so (found on LD_LIBRARY_PATH, as the driver finds it): a
// second of samples at the line rate in stream order, the block read of
// two devices with frame counts, times and a marker, commands whose
// whole text reaches the device they are sent to, and a refused
// command's exception.
//
//   mono LinuxHost.exe DRIVER_FOLDER
//   mono LinuxHost.exe          the driver of the NuGet package (new Zarnik()),
//                               the package's lib/net45 on MONO_PATH
using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Text;

static class LinuxHost
{
    [DllImport("libftd2xx.so")] static extern void SIM_Reset();
    [DllImport("libftd2xx.so")] static extern void SIM_LogIdlePolls(int on);
    [DllImport("libftd2xx.so")] static extern int SIM_AddDevice(string description);
    [DllImport("libftd2xx.so")]
    static extern int SIM_StreamStart(int device, double framesPerSecond, uint channelMask, int wave, ulong maxFrames);
    [DllImport("libftd2xx.so")]
    static extern int SIM_GetSetting(int device, string name, StringBuilder value, uint cap);
    [DllImport("libftd2xx.so")] static extern double SIM_Now();

    const double LineRate = 15360;  // frames/s
    static int failures;

    static void Expect(bool ok, string what)
    {
        Console.WriteLine("{0}: {1}", ok ? "ok" : "FAILED", what);
        if (!ok) failures++;
    }

    static int Main(string[] args)
    {
        SIM_Reset();
        SIM_LogIdlePolls(0);
        SIM_AddDevice("ZRK-8 USB demo unit");
        SIM_AddDevice("ZRK-8 USB second unit");
        using (var zrk = args.Length > 0 ? new Zrk.Zarnik(args[0]) : new Zrk.Zarnik()) {
            Expect(Zrk.Zarnik.DriverName == "libzarnik.so", "the driver is " + Zrk.Zarnik.DriverName);
            Console.WriteLine("driver folder: " + zrk.Folder);
            zrk.SetStreamDevices(1, 2);
            Expect(zrk.Open(queueCapacity: 0) == 2, "two devices");
            var second = zrk.DeviceInfo(2);
            Expect(second.Serial == "ZS000002" && second.Description == "ZRK-8 USB second unit" && second.Streaming,
                   "device 2 is " + second.Serial + " '" + second.Description + "', streaming " + second.Streaming);

            // The sequence wave: the k-th frame of channel c (cycling 1..8)
            // carries k, calibrated 2k - 0.5; frame 8k + c - 1 overall.
            SIM_StreamStart(1, LineRate, 0xFF, 0, 0);
            SIM_StreamStart(2, 1000, 0xFF, 0, 0);  // READSAMPLES passes over device 2's samples
            int wanted = (int)LineRate, have = 0, broken = 0;
            long previous = -1;
            int[] channels = new int[4096];
            float[] values = new float[4096];
            var clock = Stopwatch.StartNew();
            while (have < wanted && clock.Elapsed.TotalSeconds < 10) {
                int n = zrk.ReadSamples(channels, values, 100);
                for (int i = 0; i < n; i++) {
                    long frame = (long)((values[i] + 0.5) / 2) * 8 + channels[i] - 1;
                    if (previous >= 0 && frame != previous + 1) broken++;
                    previous = frame;
                }
                have += n;
            }
            Expect(have >= wanted, have + " of " + wanted + " samples within 10 s");
            Expect(broken == 0, broken + " breaks in the stream");
            Expect(zrk.LostSamples() == 0, "no sample lost");

            // The block read: each device's counts follow each other, the
            // times run on the driver's clock (the simulator's) and lie
            // behind the present, and the marker comes with its code.
            int[] devices = new int[4096];
            long[] counts = new long[4096];
            double[] times = new double[4096];
            long[] next = { -1, -1, -1 };
            int[] perDevice = new int[3];
            int countBreaks = 0, markers = 0;
            double latest = 0;
            zrk.InsertMarker(9);
            clock.Restart();
            while ((perDevice[1] < wanted || perDevice[2] < 1000 || markers == 0) && clock.Elapsed.TotalSeconds < 10) {
                int n = zrk.ReadBlock(devices, channels, values, counts, times, 100);
                for (int i = 0; i < n; i++) {
                    if (channels[i] == 0) {
                        if (values[i] == Zrk.EventKind.Marker && counts[i] == 9 && devices[i] == 0) markers++;
                        continue;
                    }
                    int d = devices[i];
                    if (next[d] >= 0 && counts[i] != next[d]) countBreaks++;
                    next[d] = counts[i] + 1;
                    perDevice[d]++;
                    latest = Math.Max(latest, times[i]);
                }
            }
            Expect(perDevice[1] >= wanted && perDevice[2] >= 1000,
                   perDevice[1] + " and " + perDevice[2] + " samples of devices 1 and 2 within 10 s");
            Expect(countBreaks == 0, countBreaks + " breaks in the frame counts");
            Expect(markers == 1, markers + " markers of code 9");
            double now = zrk.DriverClock();
            Expect(latest <= now && now - latest < 1 && Math.Abs(now - SIM_Now()) < 0.05,
                   "the times lie behind the driver's clock, the simulator's");
            Expect(zrk.ReadBlock(null, channels, values, null, null, 0) >= 0, "devices, counts and times may be null");

            zrk.CommandMode();
            Expect(zrk.Read("GAIN") == 2.0f, "GAIN is 2");
            zrk.Write("THRESHOLD", 1.25f);
            var stored = new StringBuilder(64);
            SIM_GetSetting(1, "THRESHOLD", stored, 64);
            Expect(stored.ToString() == "1.25", "the device stored THRESHOLD=" + stored);
            Expect(zrk.Read("THRESHOLD") == 1.25f, "THRESHOLD reads back");
            try {
                zrk.Execute("BOGUS");
                Expect(false, "a refused command throws");
            } catch (Zrk.ZarnikException e) {
                Expect(e.Code == -400 && e.Text == zrk.ResultText(-400) && e.Call == "EXECUTECOMMAND" &&
                       e.Message.StartsWith("EXECUTECOMMAND BOGUS"), "refused: " + e.Message);
            }
            zrk.Execute("RST");

            zrk.ExecuteTo(2, "");
            zrk.WriteTo(2, "THRESHOLD", 0.5f);
            stored.Length = 0;
            SIM_GetSetting(2, "THRESHOLD", stored, 64);
            Expect(stored.ToString() == "0.5" && zrk.ReadTo(2, "THRESHOLD") == 0.5f, "device 2 stored THRESHOLD=" + stored);
            zrk.ExecuteTo(2, "RST");
            try {
                zrk.ExecuteTo(3, "RST");
                Expect(false, "a command to a device that is not open throws");
            } catch (Zrk.ZarnikException e) {
                Expect(e.Code == -200 && e.Call == "EXECUTECOMMANDTO", "device 3: " + e.Message);
            }
        }
        Console.WriteLine("{0}", failures == 0 ? "all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
