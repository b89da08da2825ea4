// One reference to the initialised library: listing and opening devices.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Text;

namespace Vessmar.QuorlynCap
{
    /// <summary>One reference to the initialised library. The constructor initialises it (or
    /// takes one more reference), <see cref="Dispose"/> gives the reference back. The count is
    /// shared with every other user in the process, so the library is released with the last one.</summary>
    public sealed class Sensors : IDisposable
    {
        private const int InfoBytes = 4096;

        private readonly LibraryReference reference;
        private readonly List<Device> devices = new List<Device>();
        private bool disposed;

        /// <summary>Initialises the library.</summary>
        /// <exception cref="DllNotFoundException">The library was not found; the message says where it was looked for.</exception>
        /// <exception cref="QuorlynCapException">Code <see cref="ResultCodes.Failed"/>: no plug-in could be
        /// initialised (none in the folder QuorlynSensors beside the library).</exception>
        public Sensors()
        {
            NativeMethods.EnsureLoaded();
            int result = NativeMethods.sensorInitEx();
            if (result < 0)
            {
                throw new QuorlynCapException("sensorInitEx failed: no plug-in could be initialised (plug-ins are"
                    + " loaded from the folder QuorlynSensors beside the library)", result);
            }
            reference = new LibraryReference();
        }

        private void Check()
        {
            lock (devices)
            {
                if (disposed) throw new ObjectDisposedException("Sensors");
            }
        }

        /// <summary>The number of devices over all plug-ins, counted afresh: 0 to 16.</summary>
        public int DeviceCount
        {
            get
            {
                Check();
                return QuorlynCapException.Check("sensorGetCount", NativeMethods.sensorGetCount());
            }
        }

        /// <summary>The devices of all plug-ins, counted afresh, in index order.</summary>
        public IReadOnlyList<DeviceEntry> Devices
        {
            get
            {
                Check();
                NativeMethods.sensorGetCount();
                var entries = new DeviceListEntry[NativeMethods.MaxDevices];
                int listed = QuorlynCapException.Check("sensorGetDevList",
                    NativeMethods.sensorGetDevList(entries.Length, entries));
                var list = new List<DeviceEntry>(listed);
                for (int i = 0; i < listed && i < entries.Length; ++i) list.Add(Entry(ref entries[i]));
                return new ReadOnlyCollection<DeviceEntry>(list);
            }
        }

        private static unsafe DeviceEntry Entry(ref DeviceListEntry entry)
        {
            fixed (byte* text = entry.Text)
            {
                int length = 0;
                while (length < 64 && text[length] != 0) ++length;
                return new DeviceEntry(entry.Index, entry.DriverValue1, entry.DriverValue2,
                    Encoding.UTF8.GetString(text, length), KeyOf(entry.Index));
            }
        }

        private static string KeyOf(int index)
        {
            var buffer = new byte[NativeMethods.DeviceKeySize];
            if (NativeMethods.sensorGetDeviceKey(index, buffer, buffer.Length) != 0) return "";
            int end = Array.IndexOf(buffer, (byte)0);
            return Encoding.UTF8.GetString(buffer, 0, end < 0 ? buffer.Length : end);
        }

        /// <summary>The key of device index in the last count: the same text for the same reader
        /// after a replug; "" when it has none.</summary>
        public string Key(int index)
        {
            Check();
            return KeyOf(index);
        }

        /// <summary>The index of the device with this key, counted afresh; -1 when no device has it.
        /// An index may name another reader after a count: keep the key and find its index again.</summary>
        public int Find(string key)
        {
            Check();
            if (key == null) throw new ArgumentNullException("key");
            NativeMethods.sensorGetCount();
            var bytes = Encoding.UTF8.GetBytes(key + "\0");
            int index = NativeMethods.sensorFindDevice(bytes);
            return index >= 0 ? index : -1;
        }

        private static readonly object listLock = new object();
        private static EventHandler devicesChanged;
        private static DeviceListChangedFn listCallback;   // kept from the collector while linked

        /// <summary>Raised, on a thread of the library's own, each time a plug-in reports readers
        /// plugged in or out; read <see cref="Devices"/> again. An open <see cref="Device"/> keeps
        /// meaning its reader; when that reader is unplugged its captures fail.</summary>
        public static event EventHandler DevicesChanged
        {
            add
            {
                lock (listLock)
                {
                    devicesChanged += value;
                    if (listCallback == null)
                    {
                        listCallback = OnDevicesChanged;
                        NativeMethods.sensorLinkDeviceListCallback(listCallback, UIntPtr.Zero);
                    }
                }
            }
            remove
            {
                lock (listLock) devicesChanged -= value;
            }
        }

        private static void OnDevicesChanged(UIntPtr context)
        {
            EventHandler handlers;
            lock (listLock) handlers = devicesChanged;
            if (handlers == null) return;
            try
            {
                handlers(null, EventArgs.Empty);
            }
            catch (Exception)
            {
                // A handler's exception must not unwind into the library's thread.
            }
        }

        /// <summary>The information record that the device's plug-in writes (its layout is the
        /// plug-in's): 4096 bytes, the record and then zeros.</summary>
        /// <exception cref="QuorlynCapException">The plug-in's result was negative, or no plug-in serves index.</exception>
        public byte[] Info(int index)
        {
            Check();
            NativeMethods.sensorGetCount();
            var record = new byte[InfoBytes];
            QuorlynCapException.Check("sensorGetDevInfo(" + index + ")", NativeMethods.sensorGetDevInfo(index, record));
            return record;
        }

        /// <summary>The library's version, "5.0.0.1".</summary>
        public string Version
        {
            get
            {
                Check();
                var buffer = new byte[NativeMethods.VersionSize];
                QuorlynCapException.Check("sensorGetVersion", NativeMethods.sensorGetVersion(buffer, buffer.Length));
                int end = Array.IndexOf(buffer, (byte)0);
                return Encoding.ASCII.GetString(buffer, 0, end < 0 ? buffer.Length : end);
            }
        }

        /// <summary>Opens a device and starts its capture. An index that is open already shares
        /// its capture; each <see cref="Device"/> is disposed on its own.</summary>
        /// <param name="index">The global index, 0 to 15.</param>
        /// <exception cref="QuorlynCapException">Code <see cref="ResultCodes.InvalidParam"/>: index is
        /// outside 0 to 15; <see cref="ResultCodes.Failed"/>: no such device, or it cannot be opened.</exception>
        public Device Open(int index)
        {
            Check();
            if (index < 0 || index >= NativeMethods.MaxDevices)
                throw new QuorlynCapException("no device " + index + ": indexes are 0 to 15", ResultCodes.InvalidParam);
            DeviceHandle handle = NativeMethods.sensorOpen(index);
            if (handle.IsInvalid)
            {
                handle.SetHandleAsInvalid();
                throw new QuorlynCapException("sensorOpen(" + index + ") failed: no such device, or it cannot be opened",
                    ResultCodes.Failed);
            }
            Channel channel;
            try
            {
                channel = Channel.Join(handle);
            }
            catch
            {
                handle.Dispose();
                throw;
            }
            var device = new Device(this, index, handle, channel);
            lock (devices)
            {
                if (!disposed)
                {
                    devices.Add(device);
                    return device;
                }
            }
            device.Dispose();
            throw new ObjectDisposedException("Sensors");
        }

        internal void Forget(Device device)
        {
            lock (devices) devices.Remove(device);
        }

        /// <summary>Disposes the devices opened here that are still open, then gives back the
        /// reference. A second call does nothing.</summary>
        public void Dispose()
        {
            Device[] open;
            lock (devices)
            {
                if (disposed) return;
                disposed = true;
                open = devices.ToArray();
            }
            foreach (var device in open) device.Dispose();
            reference.Dispose();
        }
    }
}
