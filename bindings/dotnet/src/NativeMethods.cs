// The library's functions and records as the runtime marshals them, and finding the library.
using System;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Security;

namespace Vessmar.QuorlynCap
{
    /// <summary>One entry of sensorGetDevList: 76 bytes, no padding.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 76)]
    internal unsafe struct DeviceListEntry
    {
        [FieldOffset(0)] public int Index;
        [FieldOffset(4)] public int DriverValue1;
        [FieldOffset(8)] public int DriverValue2;
        [FieldOffset(12)] public fixed byte Text[64];
    }

    /// <summary>The event the capture callback receives: 12 bytes on 32-bit Windows, 16 on x64.</summary>
    [StructLayout(LayoutKind.Explicit)]
    internal struct CaptureEvent
    {
        [FieldOffset(0)] public int Type;
        [FieldOffset(4)] public int Length;
        [FieldOffset(8)] public IntPtr Data;
    }

    /// <summary>The callback record of a 32-bit process: a 4-byte function pointer and 8 reserved words.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 36)]
    internal unsafe struct CaptureCallback32
    {
        [FieldOffset(0)] public int OnEvent;
        [FieldOffset(4)] public fixed uint Reserved[8];
    }

    /// <summary>The callback record of a 64-bit process: an 8-byte function pointer and 8 reserved words.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 40)]
    internal unsafe struct CaptureCallback64
    {
        [FieldOffset(0)] public long OnEvent;
        [FieldOffset(8)] public fixed uint Reserved[8];
    }

    /// <summary>The capture callback: the platform's default convention (cdecl on 32-bit Windows),
    /// unlike the exported functions.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void CaptureEventFn(IntPtr captureEvent, UIntPtr context);

    /// <summary>The device-list callback: the platform's default convention, as the capture callback.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void DeviceListChangedFn(UIntPtr context);

    [SuppressUnmanagedCodeSecurity]
    internal static unsafe class NativeMethods
    {
        // Windows adds ".dll". On Linux the name is mapped to the library's runtime name
        // libQuorlynCap.so.5 (libQuorlynCap.so is only the development package's link): by the
        // dllmap of Vessmar.QuorlynCap.dll.config on Mono, by the resolver below on .NET 6 and later.
        private const string Library = "QuorlynCap";
        // The 32-bit DLL's convention; ignored on x64.
        private const CallingConvention Call = CallingConvention.StdCall;

        internal const int ParamImageWidth = 1;
        internal const int ParamImageHeight = 2;
        internal const int ParamResolutionX = 0x10;
        internal const int ParamResolutionY = 0x11;
        internal const int ParamResolutionSource = 0x12;
        internal const int ResolutionOwn = 1;
        internal const int RecordInfoVersion = 1;
        internal const int RecordInfoSize = 224;     // SensorRecordInfo, passed as its bytes
        internal const int BadRecord = -113;
        internal const int EventImage = 1;
        internal const int MaxDevices = 16;
        internal const int VersionSize = 32;
        internal const int DeviceKeySize = 256;

        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorInitEx();
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorFreeEx();
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorGetCount();
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorGetVersion([Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorGetDevInfo(int index, [Out] byte[] info);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorGetDevList(int maxCount, [Out] DeviceListEntry[] entries);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorGetDeviceKey(int index, [Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorFindDevice(byte[] key);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorLinkDeviceListCallback(DeviceListChangedFn fn, UIntPtr context);
        [DllImport(Library, CallingConvention = Call)] internal static extern DeviceHandle sensorOpen(int index);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorClose(IntPtr handle);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorGetParameter(DeviceHandle handle, int code);
        [DllImport(Library, CallingConvention = Call)] internal static extern int sensorSetParameter(DeviceHandle handle, int code, int value);
        // By the raw value, for the capture thread's delivery, which holds the channel, not a Device.
        [DllImport(Library, CallingConvention = Call, EntryPoint = "sensorGetParameter")]
        internal static extern int sensorGetParameterOf(IntPtr handle, int code);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int sensorEncodeRecord(byte[] info, byte[] pixels, byte[] buffer, int size);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int sensorDecodeRecord(byte[] record, int length, int position, [In, Out] byte[] info,
                                                      [Out] byte[] pixels, int size);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int sensorGetParameterEx(DeviceHandle handle, int code, [Out] byte[] buffer, ref int length);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int sensorSetParameterEx(DeviceHandle handle, int code, [In] byte[] buffer, int length);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int sensorGetParameterInfo(DeviceHandle handle, int position, [Out] byte[] info);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "sensorCallbackLink")]
        internal static extern int sensorCallbackLink32(DeviceHandle handle, ref CaptureCallback32 callback, UIntPtr context);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "sensorCallbackLink")]
        internal static extern int sensorCallbackLink64(DeviceHandle handle, ref CaptureCallback64 callback, UIntPtr context);
        // A pointer into the caller's pinned array: the image is written there with no copy by the
        // marshaller (Mono copies an [Out] array back after the call, which costs ten times the call).
        [DllImport(Library, CallingConvention = Call)] internal static extern unsafe int sensorCapture(DeviceHandle handle, byte* buffer, int size);
        // The same on the capture thread, with the raw value: a handle disposed meanwhile gives InvalidHandle.
        [DllImport(Library, CallingConvention = Call, EntryPoint = "sensorCapture")]
        internal static extern unsafe int sensorCaptureRaw(IntPtr handle, byte* buffer, int size);
        // A static text of the library's, never freed: taken as a pointer, not marshalled as a string.
        [DllImport(Library, CallingConvention = Call)] internal static extern IntPtr sensorResultName(int code);
        [DllImport(Library, CallingConvention = Call)] internal static extern void sensorSuspend(DeviceHandle handle);
        [DllImport(Library, CallingConvention = Call)] internal static extern void sensorResume(DeviceHandle handle);

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibraryW(string path);

        private static readonly object Loading = new object();
        private static bool loaded;

        static NativeMethods()
        {
            // A record whose marshalled size differs from the C header's would corrupt memory.
            Expect(typeof(DeviceListEntry), 76, "Text", 12);
            Expect(typeof(CaptureEvent), IntPtr.Size == 4 ? 12 : 16, "Data", 8);
            Expect(typeof(CaptureCallback32), 36, "Reserved", 4);
            Expect(typeof(CaptureCallback64), 40, "Reserved", 8);
        }

        private static void Expect(Type record, int size, string field, int offset)
        {
            int actual = Marshal.SizeOf(record);
            long at = Marshal.OffsetOf(record, field).ToInt64();
            if (actual != size || at != offset)
            {
                throw new InvalidOperationException(record.Name + " marshals as " + actual + " bytes with " + field
                    + " at " + at + "; the library's record has " + size + " bytes with it at " + offset);
            }
        }

        internal static bool IsWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        internal static string FileName
        {
            get { return IsWindows ? "QuorlynCap.dll" : "libQuorlynCap.so.5"; }
        }

        /// <summary>On .NET Core 3 and later (not in the 4.6.1 profile, so found by reflection): the
        /// library's name resolved to libQuorlynCap.so.5, beside the assembly first.</summary>
        private static void ResolveByRuntimeName()
        {
            Type native = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            Type resolver = Type.GetType("System.Runtime.InteropServices.DllImportResolver");
            if (native == null || resolver == null) return;
            MethodInfo set = native.GetMethod("SetDllImportResolver", new[] { typeof(Assembly), resolver });
            if (set == null) return;
            Delegate resolve = Delegate.CreateDelegate(resolver,
                typeof(NativeMethods).GetMethod("Resolve", BindingFlags.NonPublic | BindingFlags.Static));
            try
            {
                set.Invoke(null, new object[] { typeof(NativeMethods).Assembly, resolve });
            }
            catch (TargetInvocationException)
            {
                // A resolver set already (by the application): it decides.
            }
        }

        private static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != Library) return IntPtr.Zero;
            Type native = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            MethodInfo tryLoad = native.GetMethod("TryLoad", new[] { typeof(string), typeof(IntPtr).MakeByRefType() });
            string beside = Path.Combine(AssemblyFolder, FileName);
            foreach (string candidate in new[] { beside, FileName })
            {
                if (candidate == beside && !File.Exists(beside)) continue;
                var arguments = new object[] { candidate, IntPtr.Zero };
                if ((bool)tryLoad.Invoke(null, arguments)) return (IntPtr)arguments[1];
            }
            return IntPtr.Zero;   // the runtime's own search follows, and its failure is reported below
        }

        /// <summary>The folder of this assembly, where the library is looked for first.</summary>
        internal static string AssemblyFolder
        {
            get
            {
                string location = typeof(NativeMethods).Assembly.Location;
                return string.IsNullOrEmpty(location) ? "" : Path.GetDirectoryName(location);
            }
        }

        internal const string X86 = "x86";
        internal const string X64 = "x64";

        /// <summary>The architecture a DLL must have for this process.</summary>
        internal static string ProcessArchitecture
        {
            get { return IntPtr.Size == 8 ? X64 : X86; }
        }

        internal static string Describe(string machine)
        {
            return machine == X86 ? "32-bit (x86)" : machine == X64 ? "64-bit (x64)" : machine;
        }

        /// <summary>"x86", "x64", "machine 0x...." for another machine, or null for a file that is
        /// no Windows DLL (or cannot be read): the PE header's machine.</summary>
        internal static string Machine(string path)
        {
            try
            {
                using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
                using (var reader = new BinaryReader(file))
                {
                    byte[] head = reader.ReadBytes(64);
                    if (head.Length < 64 || head[0] != 'M' || head[1] != 'Z') return null;
                    file.Seek(BitConverter.ToUInt32(head, 60), SeekOrigin.Begin);
                    byte[] pe = reader.ReadBytes(6);
                    if (pe.Length < 6 || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return null;
                    int machine = pe[4] | pe[5] << 8;
                    return machine == 0x14C ? X86 : machine == 0x8664 ? X64 : string.Format("machine 0x{0:x4}", machine);
                }
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException || e is ArgumentException
                                      || e is NotSupportedException)
            {
                return null;
            }
        }

        /// <summary>On Windows, the places of QuorlynCap.dll around the assembly, in order: beside
        /// it; the NuGet package's runtimes\win-x64\native or win-x86\native (the process's; the
        /// package's build files copy both beside a .NET Framework program); the installer's other
        /// tree (the assembly in &lt;root&gt;\win64\bin or win32\bin: &lt;root&gt;\win32\bin or win64\bin).</summary>
        internal static string[] WindowsCandidates(string folder, string mine)
        {
            string runtime = mine == X64 ? "win-x64" : "win-x86";
            string tree = mine == X64 ? "win64" : "win32";
            return new[]
            {
                Path.Combine(folder, "QuorlynCap.dll"),
                Path.Combine(Path.Combine(Path.Combine(Path.Combine(folder, "runtimes"), runtime), "native"), "QuorlynCap.dll"),
                Path.Combine(Path.Combine(Path.Combine(Path.Combine(folder, ".."), ".."), tree), Path.Combine("bin", "QuorlynCap.dll")),
            };
        }

        /// <summary>The first existing file of the process's architecture; the files of the other
        /// one are added to others.</summary>
        internal static string Choose(string[] places, string mine, System.Collections.Generic.List<string> others)
        {
            foreach (string place in places)
            {
                if (!File.Exists(place)) continue;
                string machine = Machine(place);
                if (machine == null || machine == mine) return Path.GetFullPath(place);
                string full = Path.GetFullPath(place);
                if (!others.Contains(full)) others.Add(full);
            }
            return null;
        }

        internal static string OtherArchitecture(System.Collections.Generic.List<string> others, string mine)
        {
            string other = mine == X64 ? X86 : X64;
            return "Only the " + Describe(other) + " QuorlynCap.dll is there (" + string.Join(", ", others.ToArray())
                + "); this " + Describe(mine) + " process needs the " + Describe(mine) + " one (the NuGet package's runtimes\\"
                + (mine == X64 ? "win-x64" : "win-x86") + "\\native, QuorlynCap-V-" + (mine == X64 ? "win64" : "win32")
                + ".zip's bin, or the installer's " + (mine == X64 ? "win64" : "win32") + "\\bin), or the program built for "
                + other + " (<PlatformTarget>" + other + "</PlatformTarget>).";
        }

        /// <summary>Loads the library at the first call; a missing library becomes a
        /// DllNotFoundException that says where it was looked for.</summary>
        internal static void EnsureLoaded()
        {
            lock (Loading)
            {
                if (loaded) return;
                string beside = Path.Combine(AssemblyFolder, FileName);
                var others = new System.Collections.Generic.List<string>();
                // .NET Framework searches the program's folder, not the assembly's, and resolves no
                // runtimes folders: loading the file of this process's architecture by its full
                // path first makes the name below resolve to it.
                if (IsWindows)
                {
                    string chosen = Choose(WindowsCandidates(AssemblyFolder, ProcessArchitecture), ProcessArchitecture, others);
                    if (chosen != null) LoadLibraryW(chosen);
                }
                if (!IsWindows) ResolveByRuntimeName();
                try
                {
                    sensorGetVersion(new byte[VersionSize], VersionSize);
                }
                catch (DllNotFoundException missing)
                {
                    if (others.Count > 0) throw new BadImageFormatException(OtherArchitecture(others, ProcessArchitecture), missing);
                    throw new DllNotFoundException(Missing(beside), missing);
                }
                catch (EntryPointNotFoundException wrong)
                {
                    throw new DllNotFoundException("the library found as " + FileName
                        + " is not QuorlynCap (it lacks sensorGetVersion). " + Missing(beside), wrong);
                }
                catch (BadImageFormatException format)
                {
                    if (others.Count > 0) throw new BadImageFormatException(OtherArchitecture(others, ProcessArchitecture), format);
                    throw new BadImageFormatException(FileName + " does not fit this " + Describe(ProcessArchitecture)
                        + " process: it is a DLL of the other architecture. Give the process the DLL of its own (the 32-bit"
                        + " and the 64-bit ones are in QuorlynCap-V-win32.zip and QuorlynCap-V-win64.zip, the installer's"
                        + " win32\\bin and win64\\bin, the NuGet package's runtimes\\win-x86 and win-x64)", format);
                }
                loaded = true;
            }
        }

        private static string Missing(string beside)
        {
            string system = IsWindows
                ? "the program's folder, the system folders and the folders of PATH"
                : "the folders of LD_LIBRARY_PATH, the loader's cache and the system's library folders";
            return "The QuorlynCap library (" + FileName + ") was not found. Looked beside Vessmar.QuorlynCap.dll ("
                + beside + (File.Exists(beside) ? ", which exists but could not be loaded" : ", no such file")
                + ") and in " + system + ". Install the library (with its QuorlynSensors folder) beside the assembly.";
        }

        internal static int CallbackLink(DeviceHandle handle, IntPtr function, UIntPtr context)
        {
            if (IntPtr.Size == 4)
            {
                var record = new CaptureCallback32 { OnEvent = function.ToInt32() };
                return sensorCallbackLink32(handle, ref record, context);
            }
            var wide = new CaptureCallback64 { OnEvent = function.ToInt64() };
            return sensorCallbackLink64(handle, ref wide, context);
        }
    }

    /// <summary>An open handle: released with one sensorClose, after the binding's share of it.</summary>
    internal sealed class DeviceHandle : Microsoft.Win32.SafeHandles.SafeHandleZeroOrMinusOneIsInvalid
    {
        // Set once the handle has joined its channel; null when the open failed before that.
        internal Channel Channel;

        private DeviceHandle() : base(true)
        {
        }

        internal IntPtr Value
        {
            get { return handle; }
        }

        protected override bool ReleaseHandle()
        {
            IntPtr value = handle;
            Channel channel = Channel;
            if (Channel.OnCaptureThread)
            {
                // A capture thread cannot close its own device: its close waits for that thread.
                Channel.CloseElsewhere(() => Close(channel, value));
            }
            else
            {
                Close(channel, value);
            }
            return true;
        }

        private static void Close(Channel channel, IntPtr value)
        {
            if (channel != null) channel.Leave();
            NativeMethods.sensorClose(value);
        }
    }

    /// <summary>One initialisation reference (sensorInitEx), given back with one sensorFreeEx.</summary>
    internal sealed class LibraryReference : SafeHandle
    {
        internal LibraryReference() : base(IntPtr.Zero, true)
        {
            SetHandle(new IntPtr(1));
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        protected override bool ReleaseHandle()
        {
            // The release closes devices and takes the global lock, which a capture thread must not.
            if (Channel.OnCaptureThread)
                Channel.CloseElsewhere(() => NativeMethods.sensorFreeEx());
            else
                NativeMethods.sensorFreeEx();
            return true;
        }
    }
}
