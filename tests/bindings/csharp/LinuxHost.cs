// The C# binding under Mono against libzarnik.so and the simulator's
// libftd2xx.so (found on LD_LIBRARY_PATH, as the driver finds it): a
// second of samples at the line rate in stream order, commands whose
// whole text reaches the device, and a refused command's exception.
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
        using (var zrk = args.Length > 0 ? new Zrk.Zarnik(args[0]) : new Zrk.Zarnik()) {
            Expect(Zrk.Zarnik.DriverName == "libzarnik.so", "the driver is " + Zrk.Zarnik.DriverName);
            Console.WriteLine("driver folder: " + zrk.Folder);
            Expect(zrk.Open(queueCapacity: 0) == 1, "one device");

            // The sequence wave: the k-th frame of channel c (cycling 1..8)
            // carries k, calibrated 2k - 0.5; frame 8k + c - 1 overall.
            SIM_StreamStart(1, LineRate, 0xFF, 0, 0);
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
        }
        Console.WriteLine("{0}", failures == 0 ? "all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
