// A host of the C# binding, compiled by the tests beside it (Mono's mcs):
// the queue mode with its checks, then the cross-thread mode with a
// callback kept in a field. No .NET runtime for Windows runs it here.
using System;
using System.Threading;

static class ZarnikHost
{
    static int samples;
    // The delegate stays referenced for as long as the driver may call it.
    static readonly Zrk.Zarnik.SampleCallback OnSample = (channel, value) => Interlocked.Increment(ref samples);

    static int Main(string[] args)
    {
        string folder = args.Length > 0 ? args[0] : ".";
        try {
            using (var zrk = new Zrk.Zarnik(folder)) {
                Console.WriteLine("driver {0:F1}, devices {1}", zrk.Version(), zrk.Open(queueCapacity: 0));
                zrk.CommandMode();
                Console.WriteLine("GAIN {0}", zrk.Read("GAIN"));
                zrk.Write("THRESH", 1.25f);
                zrk.Execute("RST");
                int[] channels = new int[4096];
                float[] values = new float[4096];
                int n = zrk.ReadSamples(channels, values, 100);
                Console.WriteLine("{0} samples, {1} lost", n, zrk.LostSamples());
            }
            using (var zrk = new Zrk.Zarnik(folder)) {
                zrk.Open(onSample: OnSample);
                Thread.Sleep(1000);
                zrk.Close();
                Console.WriteLine("{0} samples through the callback", samples);
            }
        } catch (Zrk.ZarnikException e) {
            Console.WriteLine("{0}: {1}", e.Code, e.Text);
            return 1;
        }
        return 0;
    }
}
