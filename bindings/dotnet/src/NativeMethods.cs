// The library's functions and records as the runtime marshals them, and finding the library.
using System;
using System.IO;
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
        // Mono and .NET 6 add "lib" and ".so" on Linux, Windows adds ".dll".
        private const string Library = "QuorlynCap";
        // The 32-bit DLL's convention; ignored on x64.
        private const CallingConvention Call = CallingConvention.StdCall;

        internal const int ParamImageWidth = 1;
        internal const int ParamImageHeight = 2;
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
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int sensorGetParameterEx(DeviceHandle handle, int code, [Out] byte[] buffer, ref int length);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int sensorSetParameterEx(DeviceHandle handle, int code, [In] byte[] buffer, int length);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "sensorCallbackLink")]
        internal static extern int sensorCallbackLink32(DeviceHandle handle, ref CaptureCallback32 callback, UIntPtr context);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "sensorCallbackLink")]
        internal static extern int sensorCallbackLink64(DeviceHandle handle, ref CaptureCallback64 callback, UIntPtr context);
        // A pointer into the caller's pinned array: the image is written there with no copy by the
        // marshaller (Mono copies an [Out] array back after the call, which costs ten times the call).
        [DllImport(Library, CallingConvention = Call)] internal static extern unsafe int sensorCapture(DeviceHandle handle, byte* buffer, int size);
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
            get { return IsWindows ? "QuorlynCap.dll" : "libQuorlynCap.so"; }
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

        /// <summary>Loads the library at the first call; a missing library becomes a
        /// DllNotFoundException that says where it was looked for.</summary>
        internal static void EnsureLoaded()
        {
            lock (Loading)
            {
                if (loaded) return;
                string beside = Path.Combine(AssemblyFolder, FileName);
                // .NET Framework searches the program's folder, not the assembly's: loading the
                // file by its full path first makes the name below resolve to it.
                if (IsWindows && File.Exists(beside)) LoadLibraryW(beside);
                try
                {
                    sensorGetVersion(new byte[VersionSize], VersionSize);
                }
                catch (DllNotFoundException missing)
                {
                    throw new DllNotFoundException(Missing(beside), missing);
                }
                catch (EntryPointNotFoundException wrong)
                {
                    throw new DllNotFoundException("the library found as " + FileName
                        + " is not QuorlynCap (it lacks sensorGetVersion). " + Missing(beside), wrong);
                }
                catch (BadImageFormatException format)
                {
                    throw new BadImageFormatException(FileName + " does not fit this process ("
                        + (IntPtr.Size * 8) + "-bit): the Windows library is 32-bit and needs an x86 process"
                        + " (<PlatformTarget>x86</PlatformTarget>)", format);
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
                System.Threading.ThreadPool.QueueUserWorkItem(_ => Close(channel, value));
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
                System.Threading.ThreadPool.QueueUserWorkItem(_ => NativeMethods.sensorFreeEx());
            else
                NativeMethods.sensorFreeEx();
            return true;
        }
    }
}
