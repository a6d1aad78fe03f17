// Zarnik.cs - the ZRK driver (Zarnik64.dll / Zarnik32.dll, libzarnik.so on
// Linux) for .NET and Mono.
//
//   using (var zrk = new Zrk.Zarnik(@"C:\lab\zrk"))   // the SDK folder, or one with x64\ and x86\
//                                                    // (on Linux the SDK's top or its lib/)
//   {
//       zrk.Open(queueCapacity: 0);                   // the queue mode: no callback, no loop
//       zrk.CommandMode();
//       float gain = zrk.Read("GAIN");
//       zrk.Execute("RST");
//       int[] channels = new int[4096];
//       float[] values = new float[4096];
//       int n = zrk.ReadSamples(channels, values, 100);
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
    public class ZarnikException : Exception
    {
        public readonly int Code;
        public readonly string Text;

        public ZarnikException(string what, int code, string text)
            : base(what + ": " + code + " (" + text + ")")
        {
            Code = code;
            Text = text;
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

        public Zarnik(string folder)
        {
            string dir = Path.GetFullPath(folder);
            string sub = Path.Combine(dir, OnLinux ? "lib" : IntPtr.Size == 8 ? "x64" : "x86");
            if (File.Exists(Path.Combine(sub, DriverName))) dir = sub;
            string path = Path.Combine(dir, DriverName);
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
