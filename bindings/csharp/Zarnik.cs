// Zarnik.cs - the ZRK driver (Zarnik64.dll / Zarnik32.dll, libzarnik.so on
// Linux) for .NET and Mono.
//
//   using (var zrk = new Zrk.Zarnik())                // the driver of the NuGet package Zarnik
//   // or new Zrk.Zarnik(@"C:\lab\zrk"): the SDK folder, or one with x64\ and x86\
//   //                                  (on Linux the SDK's top or its lib/)
//   {
//       zrk.Open(queueCapacity: 0);                   // the queue mode: no callback, no loop
//       zrk.CommandMode();
//       float gain = zrk.Read("GAIN");
//       zrk.Execute("RST");
//       int[] channels = new int[4096];
//       float[] values = new float[4096];
//       int n = zrk.ReadSamples(channels, values, 100);
//       // every streaming device (zrk.SetStreamDevices(1, 2) before Open),
//       // with frame counts, send times and events (channel 0):
//       int[] devices = new int[4096];
//       long[] counts = new long[4096];
//       double[] times = new double[4096];
//       n = zrk.ReadBlock(devices, channels, values, counts, times, 100);
//   }
//
// The process's bitness decides the DLL (IntPtr.Size), so one build runs as
// AnyCPU: Zarnik64.dll from the folder's x64\ (or the folder itself) in a
// 64-bit process, Zarnik32.dll from x86\ in a 32-bit one. The exports are
// bound at run time through delegates declared stdcall, which is the
// convention of every export and of the sample callback on 32-bit (on
// 64-bit there is one convention). Integer results have pointer width
// (IntPtr); floats are 32-bit. A result below 0 throws ZarnikException
// with the driver's RESULTTEXT.
//
// new Zarnik() finds the driver that the NuGet package brings: .NET copies
// the package's runtimes/<rid>/native/ into the program's folder (flat for
// a build for one runtime, as runtimes/<rid>/native/ below it otherwise);
// an assembly taken straight from the unpacked package finds it two
// folders up, at the package's top. The runtime identifier is win-x64 or
// win-x86 by the process's bitness, linux-x64 or linux-arm64 by the
// machine type of the running program.
//
// ftd2xx.dll is found in the application folder (the .exe's), in System32,
// or in the driver's folder, which is added with AddDllDirectory before the
// driver loads.
//
// On Linux (Mono, x86-64) the driver is libzarnik.so, loaded with dlopen;
// there is one calling convention, so the stdcall of the delegates changes
// nothing. Command texts go as UTF-16 on both systems (CharSet.Unicode),
// which is what the driver reads: Mono marshals such a string as UTF-16
// on Linux too, where a wchar_t would be 32 bits wide. libzarnik.so loads
// libftd2xx.so from its own folder, else from the library search path.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Zrk
{
    // A driver result below 0: the call that failed (an export's name and
    // its command text), the code and the driver's RESULTTEXT of it.
    public class ZarnikException : Exception
    {
        public readonly int Code;
        public readonly string Text;
        // The export that failed: "OPENPORT", "READCOMMAND", ...
        public readonly string Call;

        public ZarnikException(string what, int code, string text)
            : base(what + ": " + code + " (" + text + ")")
        {
            Code = code;
            Text = text;
            Call = what.Split(' ')[0];
        }
    }

    // The kind of an event: the value of an entry whose channel is 0 (the
    // header's ZRK_EVENT_*); its count holds the argument.
    public static class EventKind
    {
        // A host's marker (InsertMarker); argument: the code; device 0.
        public const int Marker = 1;
        // A full queue dropped frames of the device here; argument: how many.
        public const int Gap = 2;
        // The device went away (unplugged, or it stopped answering).
        public const int Removed = 3;
        // The device was opened and started up again; its counts begin at 0.
        public const int Reopened = 4;
        // A command mode's purge dropped frames that waited; argument: how many.
        public const int Purge = 5;
    }

    // An open device: the bridge's serial number and description as D2XX
    // gave them at Open, and whether the device streams in this run.
    public sealed class DeviceInformation
    {
        public readonly string Serial;
        public readonly string Description;
        public readonly bool Streaming;

        public DeviceInformation(string serial, string description, bool streaming)
        {
            Serial = serial;
            Description = description;
            Streaming = streaming;
        }
    }

    public sealed class Zarnik : IDisposable
    {
        // The sample callback: channel 1..8 and the calibrated value.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void SampleCallback(int channel, float value);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr NoArgFn();
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Unicode)]
        public delegate IntPtr ExecuteFn(string command);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr InitialiseFn(SampleCallback callback);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Unicode)]
        public delegate IntPtr ReadFn(string command, out float value);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Unicode)]
        public delegate IntPtr WriteFn(string command, float value);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate float VersionFn();
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr SetQueueModeFn(int capacity);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr ReadSamplesFn([Out] int[] channels, [Out] float[] values, int max, int timeoutMs);
        // The text is static: taken as a pointer, so that the marshaller does
        // not try to free it.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr ResultTextFn(int code);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr IntFn(int value);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Unicode)]
        public delegate IntPtr ReadToFn(int device, string command, out float value);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Unicode)]
        public delegate IntPtr WriteToFn(int device, string command, float value);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Unicode)]
        public delegate IntPtr ExecuteToFn(int device, string command);
        // serial and description receive NUL-terminated 8-bit text.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr DeviceInfoFn(int device, [Out] byte[] serial, int serialSize, [Out] byte[] description,
                                            int descriptionSize);
        // devices, counts and times may be null (passed as null pointers).
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate IntPtr ReadBlockFn([Out] int[] devices, [Out] int[] channels, [Out] float[] values,
                                           [Out] long[] counts, [Out] double[] times, int max, int timeoutMs);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate double ClockFn();

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);
        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr AddDllDirectory(string folder);
        [DllImport("kernel32.dll", CharSet = CharSet.Ansi, SetLastError = true, ExactSpelling = true)]
        static extern IntPtr GetProcAddress(IntPtr module, string name);
        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool FreeLibrary(IntPtr module);

        // Linux: the same three from the C library's dynamic loader.
        const int RTLD_NOW = 2;
        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        static extern IntPtr dlopen(string path, int mode);
        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        static extern IntPtr dlsym(IntPtr module, string name);
        [DllImport("libdl.so.2", EntryPoint = "dlclose")]
        static extern int dlclose(IntPtr module);
        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        static extern IntPtr dlerror();

        static bool OnLinux
        {
            get { return Environment.OSVersion.Platform == PlatformID.Unix; }
        }

        // Every export, bound once.
        public readonly NoArgFn CLOSEPORT, COMMANDMODE, CONFIGCAL, DEVICECOUNT, OPENPORT, SETCROSSTHREADCALLBACK,
            LOSTSAMPLES;
        public readonly ExecuteFn EXECUTECOMMAND;
        public readonly InitialiseFn INITIALISE;
        public readonly ReadFn READCOMMAND;
        public readonly WriteFn WRITECOMMAND;
        public readonly VersionFn VERSION;
        public readonly SetQueueModeFn SETQUEUEMODE;
        public readonly ReadSamplesFn READSAMPLES;
        public readonly ResultTextFn RESULTTEXT;
        public readonly IntFn SETSTREAMDEVICES, INSERTMARKER;
        public readonly ReadToFn READCOMMANDTO;
        public readonly WriteToFn WRITECOMMANDTO;
        public readonly ExecuteToFn EXECUTECOMMANDTO;
        public readonly DeviceInfoFn DEVICEINFO;
        public readonly ReadBlockFn READBLOCK;
        public readonly ClockFn DRIVERCLOCK;

        // DEVICEINFO's buffers: a serial of up to 15 characters, a
        // description of up to 63, each with its NUL.
        const int SerialBytes = 16, DescriptionBytes = 64;

        // The folder the driver was loaded from.
        public readonly string Folder;

        IntPtr module;
        // The driver calls the callback's stub until CLOSEPORT and
        // INITIALISE(null) have returned: the field keeps the delegate (and
        // so the stub) from the garbage collector until then.
        SampleCallback callback;

        public static string DriverName
        {
            get {
                if (OnLinux) return "libzarnik.so";
                return IntPtr.Size == 8 ? "Zarnik64.dll" : "Zarnik32.dll";
            }
        }

        // The driver that the NuGet package brought (see the top).
        public Zarnik() : this(PackagedDriverFolder())
        {
        }

        // The package's runtime identifier for this process.
        public static string RuntimeId
        {
            get {
                if (!OnLinux) return IntPtr.Size == 8 ? "win-x64" : "win-x86";
                return LinuxMachine() == 183 ? "linux-arm64" : "linux-x64";
            }
        }

        // e_machine of the running program's ELF header: 62 x86-64, 183 aarch64.
        static int LinuxMachine()
        {
            try {
                using (var exe = File.OpenRead("/proc/self/exe")) {
                    var head = new byte[20];
                    if (exe.Read(head, 0, 20) == 20) return head[18] | head[19] << 8;
                }
            } catch (IOException) {
            } catch (UnauthorizedAccessException) {
            }
            return 62;
        }

        // Where .NET puts the package's native driver, or where it lies in
        // the unpacked package beside lib/<framework>/Zarnik.dll.
        static string PackagedDriverFolder()
        {
            string native = Path.Combine("runtimes", RuntimeId, "native");
            string location = typeof(Zarnik).Assembly.Location;
            string assembly = string.IsNullOrEmpty(location) ? AppDomain.CurrentDomain.BaseDirectory
                                                             : Path.GetDirectoryName(location);
            string[] candidates = {
                assembly,
                AppDomain.CurrentDomain.BaseDirectory,
                Path.Combine(AppDomain.CurrentDomain.BaseDirectory, native),
                Path.Combine(assembly, native),
                Path.Combine(Path.Combine(Path.Combine(assembly, ".."), ".."), native),
            };
            foreach (string folder in candidates)
                if (File.Exists(Path.Combine(folder, DriverName))) return Path.GetFullPath(folder);
            throw new DllNotFoundException(DriverName + " is in none of " + string.Join(", ", candidates) +
                                           ": give its folder, new Zarnik(folder)");
        }

        public Zarnik(string folder)
        {
            string dir = Path.GetFullPath(folder);
            string sub = Path.Combine(dir, OnLinux ? "lib" : IntPtr.Size == 8 ? "x64" : "x86");
            if (File.Exists(Path.Combine(sub, DriverName))) dir = sub;
            string path = Path.Combine(dir, DriverName);
            Folder = dir;
            if (OnLinux) {
                module = dlopen(path, RTLD_NOW);
                if (module == IntPtr.Zero) throw new DllNotFoundException(path + ": " + Marshal.PtrToStringAnsi(dlerror()));
            } else {
                AddDllDirectory(dir);
                module = LoadLibraryW(path);
                if (module == IntPtr.Zero)
                    throw new DllNotFoundException(path + ": error " + Marshal.GetLastWin32Error());
            }
            CLOSEPORT = Bind<NoArgFn>("CLOSEPORT");
            COMMANDMODE = Bind<NoArgFn>("COMMANDMODE");
            CONFIGCAL = Bind<NoArgFn>("CONFIGCAL");
            DEVICECOUNT = Bind<NoArgFn>("DEVICECOUNT");
            EXECUTECOMMAND = Bind<ExecuteFn>("EXECUTECOMMAND");
            INITIALISE = Bind<InitialiseFn>("INITIALISE");
            OPENPORT = Bind<NoArgFn>("OPENPORT");
            READCOMMAND = Bind<ReadFn>("READCOMMAND");
            SETCROSSTHREADCALLBACK = Bind<NoArgFn>("SETCROSSTHREADCALLBACK");
            VERSION = Bind<VersionFn>("VERSION");
            WRITECOMMAND = Bind<WriteFn>("WRITECOMMAND");
            SETQUEUEMODE = Bind<SetQueueModeFn>("SETQUEUEMODE");
            READSAMPLES = Bind<ReadSamplesFn>("READSAMPLES");
            LOSTSAMPLES = Bind<NoArgFn>("LOSTSAMPLES");
            RESULTTEXT = Bind<ResultTextFn>("RESULTTEXT");
            SETSTREAMDEVICES = Bind<IntFn>("SETSTREAMDEVICES");
            READCOMMANDTO = Bind<ReadToFn>("READCOMMANDTO");
            WRITECOMMANDTO = Bind<WriteToFn>("WRITECOMMANDTO");
            EXECUTECOMMANDTO = Bind<ExecuteToFn>("EXECUTECOMMANDTO");
            DEVICEINFO = Bind<DeviceInfoFn>("DEVICEINFO");
            READBLOCK = Bind<ReadBlockFn>("READBLOCK");
            DRIVERCLOCK = Bind<ClockFn>("DRIVERCLOCK");
            INSERTMARKER = Bind<IntFn>("INSERTMARKER");
        }

        T Bind<T>(string name) where T : class
        {
            IntPtr address = OnLinux ? dlsym(module, name) : GetProcAddress(module, name);
            if (address == IntPtr.Zero) throw new EntryPointNotFoundException(DriverName + " has no " + name);
            return Marshal.GetDelegateForFunctionPointer(address, typeof(T)) as T;
        }

        int Check(string what, IntPtr result)
        {
            int code = (int)result.ToInt64();
            if (code < 0) throw new ZarnikException(what, code, ResultText(code));
            return code;
        }

        public string ResultText(int code)
        {
            return Marshal.PtrToStringAnsi(RESULTTEXT(code));
        }

        public float Version()
        {
            return VERSION();
        }

        // queueCapacity >= 0: the queue mode (0: the default queue);
        // onSample: the cross-thread mode, called on a thread of the driver
        // (keep it short: the next sample waits for it). Neither: the default
        // mode, where the callback runs while this thread dispatches window
        // messages. The device count.
        public int Open(int queueCapacity = -1, SampleCallback onSample = null)
        {
            if (queueCapacity >= 0) {
                Check("SETQUEUEMODE", SETQUEUEMODE(queueCapacity));
            } else if (onSample != null) {
                callback = onSample;
                SETCROSSTHREADCALLBACK();
                INITIALISE(callback);
            }
            Check("OPENPORT", OPENPORT());
            return (int)DEVICECOUNT().ToInt64();
        }

        // Up to channels.Length samples, oldest first, waiting up to
        // timeoutMs for the first; the count.
        public int ReadSamples(int[] channels, float[] values, int timeoutMs)
        {
            if (values.Length < channels.Length) throw new ArgumentException("values is shorter than channels");
            return Check("READSAMPLES", READSAMPLES(channels, values, channels.Length, timeoutMs));
        }

        public long LostSamples()
        {
            return LOSTSAMPLES().ToInt64();
        }

        // Up to channels.Length of the oldest entries of every streaming
        // device, samples and events in stream order, waiting up to
        // timeoutMs for the first; the count. devices (1..4, 0 for a
        // marker), counts (a sample's frame number since its device's
        // start-up; an event's argument) and times (when the device sent
        // the frame, seconds on DriverClock's clock) may be null. An entry
        // of channel 0 is an event, its kind (EventKind) in values.
        public int ReadBlock(int[] devices, int[] channels, float[] values, long[] counts, double[] times, int timeoutMs)
        {
            int max = channels.Length;
            if (values.Length < max || (devices != null && devices.Length < max) ||
                (counts != null && counts.Length < max) || (times != null && times.Length < max))
                throw new ArgumentException("an array is shorter than channels");
            return Check("READBLOCK", READBLOCK(devices, channels, values, counts, times, max, timeoutMs));
        }

        // The driver's clock now, in seconds: the clock of ReadBlock's times.
        public double DriverClock()
        {
            return DRIVERCLOCK();
        }

        // Queues a marker event (EventKind.Marker, argument `code`) timed
        // now, between the samples sent before and after the call; the
        // queue mode.
        public void InsertMarker(int code)
        {
            Check("INSERTMARKER", INSERTMARKER(code));
        }

        // The devices (1..4) the queue mode reads from the next Open on;
        // device 1 alone until called.
        public void SetStreamDevices(params int[] devices)
        {
            int mask = 0;
            foreach (int device in devices) {
                if (device < 1 || device > 4) throw new ArgumentOutOfRangeException("devices", device, "devices are 1..4");
                mask |= 1 << (device - 1);
            }
            Check("SETSTREAMDEVICES", SETSTREAMDEVICES(mask));
        }

        // An open device's serial number, description and whether it
        // streams in this run.
        public DeviceInformation DeviceInfo(int device)
        {
            var serial = new byte[SerialBytes];
            var description = new byte[DescriptionBytes];
            int streams = Check("DEVICEINFO " + device,
                                DEVICEINFO(device, serial, serial.Length, description, description.Length));
            return new DeviceInformation(TextOf(serial), TextOf(description), streams == 1);
        }

        static string TextOf(byte[] text)
        {
            int end = Array.IndexOf(text, (byte)0);
            return System.Text.Encoding.ASCII.GetString(text, 0, end < 0 ? text.Length : end);
        }

        // Commands to device 1: between CommandMode() and Execute("RST").
        public void CommandMode()
        {
            Check("COMMANDMODE", COMMANDMODE());
        }

        public float Read(string name)
        {
            float value;
            Check("READCOMMAND " + name, READCOMMAND(name, out value));
            return value;
        }

        public void Write(string name, float value)
        {
            Check("WRITECOMMAND " + name, WRITECOMMAND(name, value));
        }

        public void Execute(string text)
        {
            Check("EXECUTECOMMAND " + text, EXECUTECOMMAND(text));
        }

        public void ConfigCal()
        {
            Check("CONFIGCAL", CONFIGCAL());
        }

        // Commands to device 1..4: ExecuteTo(device, "") puts one into
        // command mode, ExecuteTo(device, "RST") starts its stream again.
        public float ReadTo(int device, string name)
        {
            float value;
            Check("READCOMMANDTO " + device + " " + name, READCOMMANDTO(device, name, out value));
            return value;
        }

        public void WriteTo(int device, string name, float value)
        {
            Check("WRITECOMMANDTO " + device + " " + name, WRITECOMMANDTO(device, name, value));
        }

        public void ExecuteTo(int device, string text)
        {
            Check("EXECUTECOMMANDTO " + device + " " + text, EXECUTECOMMANDTO(device, text));
        }

        public void Close()
        {
            if (module == IntPtr.Zero) return;
            CLOSEPORT();
            if (callback != null) {
                INITIALISE(null);
                callback = null;
            }
        }

        // Close, then unload the driver.
        public void Dispose()
        {
            Close();
            if (module != IntPtr.Zero) {
                if (OnLinux)
                    dlclose(module);
                else
                    FreeLibrary(module);
                module = IntPtr.Zero;
            }
            GC.SuppressFinalize(this);
        }
    }
}
