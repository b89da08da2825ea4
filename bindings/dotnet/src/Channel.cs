// The binding's side of one open handle, shared by every Device opened on the same index.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Vessmar.QuorlynCap
{
    internal sealed class Channel
    {
        // One callback serves every device and lives as long as the process: a capture thread
        // that outlives its close (a plug-in stuck in its capture) may still call it. Its context
        // is a number looked up here, never the address of a managed object.
        private static readonly CaptureEventFn Callback = OnEvent;
        private static readonly IntPtr CallbackPointer = Marshal.GetFunctionPointerForDelegate(Callback);

        // Open handles, under Registry. The capture threads look channels up in ById without it,
        // as Join holds Registry while it calls into a device, whose capture thread may be in the
        // callback with that device's lock.
        private static readonly object Registry = new object();
        private static readonly Dictionary<IntPtr, Channel> ByHandle = new Dictionary<IntPtr, Channel>();
        private static readonly ConcurrentDictionary<long, Channel> ById = new ConcurrentDictionary<long, Channel>();
        private static long lastId;

        [ThreadStatic] private static bool delivering;
        [ThreadStatic] private static bool known;
        private static bool exiting;

        static Channel()
        {
            AppDomain.CurrentDomain.ProcessExit += (sender, e) => CloseAll();
        }

        internal readonly int Width;
        internal readonly int Height;
        private readonly IntPtr handle;
        private readonly long id;
        private int users;

        // Images delivered and the waits for the next one, under gate.
        private readonly object gate = new object();
        private long generation;
        private bool closed;
        private TaskCompletionSource<bool> next;
        private Device[] devices = new Device[0];

        /// <summary>The handle's value, for calls that need no Device.</summary>
        internal IntPtr Value
        {
            get { return handle; }
        }

        private Channel(IntPtr handle, int width, int height)
        {
            this.handle = handle;
            Width = width;
            Height = height;
            id = Interlocked.Increment(ref lastId);
        }

        /// <summary>True on a capture thread while it runs ImageArrived handlers.</summary>
        internal static bool OnCaptureThread
        {
            get { return delivering; }
        }

        /// <summary>The channel of a handle that was just opened (once more).</summary>
        internal static Channel Join(DeviceHandle handle)
        {
            lock (Registry)
            {
                Channel channel;
                if (!ByHandle.TryGetValue(handle.Value, out channel))
                {
                    int width = QuorlynCapException.Check("sensorGetParameter",
                        NativeMethods.sensorGetParameter(handle, NativeMethods.ParamImageWidth));
                    int height = QuorlynCapException.Check("sensorGetParameter",
                        NativeMethods.sensorGetParameter(handle, NativeMethods.ParamImageHeight));
                    channel = new Channel(handle.Value, width, height);
                    if (exiting) throw new InvalidOperationException("the process is exiting");
                    ById[channel.id] = channel;
                    int linked = NativeMethods.CallbackLink(handle, CallbackPointer, new UIntPtr((ulong)channel.id));
                    if (linked < 0)
                    {
                        Channel ignored;
                        ById.TryRemove(channel.id, out ignored);
                        throw new QuorlynCapException("sensorCallbackLink failed", linked);
                    }
                    ByHandle[handle.Value] = channel;
                }
                channel.users++;
                handle.Channel = channel;
                return channel;
            }
        }

        /// <summary>Gives back one handle's share; the last one ends the channel.</summary>
        internal void Leave()
        {
            lock (Registry)
            {
                if (--users > 0) return;
                ByHandle.Remove(handle);
                Channel ignored;
                ById.TryRemove(id, out ignored);
            }
            lock (gate) closed = true;
            Wake();
        }

        // At the process's exit the runtime waits for every thread it has taken in, and the
        // library's capture threads end only with their devices: the devices still open through
        // this assembly are disposed then.
        private static void CloseAll()
        {
            var open = new List<Device>();
            lock (Registry)
            {
                exiting = true;
                foreach (Channel channel in ByHandle.Values)
                    lock (channel.gate) open.AddRange(channel.devices);
            }
            foreach (Device device in open) device.Dispose();
        }

        internal void Add(Device device)
        {
            lock (gate)
            {
                var grown = new Device[devices.Length + 1];
                devices.CopyTo(grown, 0);
                grown[devices.Length] = device;
                devices = grown;
            }
        }

        internal void Remove(Device device)
        {
            lock (gate)
            {
                devices = Array.FindAll(devices, d => d != device);
            }
            Wake();
        }

        /// <summary>Ends every wait, which then looks at its device again.</summary>
        internal void Wake()
        {
            TaskCompletionSource<bool> waiting;
            lock (gate)
            {
                waiting = next;
                next = null;
                Monitor.PulseAll(gate);
            }
            if (waiting != null) waiting.TrySetResult(true);
        }

        /// <summary>The number of images delivered so far.</summary>
        internal long Generation
        {
            get { lock (gate) return generation; }
        }

        /// <summary>Waits until an image arrives after seen, the channel ends or a Wake, at most
        /// milliseconds (-1: no limit).</summary>
        internal void Wait(long seen, int milliseconds, Device device)
        {
            lock (gate)
            {
                if (generation == seen && !closed && !device.IsDisposed) Monitor.Wait(gate, milliseconds);
            }
        }

        /// <summary>A task that completes with the next image after seen, the channel's end or a Wake.</summary>
        internal Task NextImage(long seen)
        {
            lock (gate)
            {
                if (generation != seen || closed) return Task.FromResult(true);
                if (next == null) next = new TaskCompletionSource<bool>(TaskCreationOptions.RunContinuationsAsynchronously);
                return next.Task;
            }
        }

        private static void OnEvent(IntPtr captureEvent, UIntPtr context)
        {
            // Nothing may leave this method as an exception: it would cross into the library.
            try
            {
                if (!known)
                {
                    // The runtime takes the library's thread in at its first call; as a
                    // foreground thread it would keep the process from ending.
                    known = true;
                    Thread.CurrentThread.IsBackground = true;
                    if (Thread.CurrentThread.Name == null) Thread.CurrentThread.Name = "QuorlynCap capture";
                }
                if (captureEvent == IntPtr.Zero || Marshal.ReadInt32(captureEvent) != NativeMethods.EventImage) return;
                Channel channel;
                if (!ById.TryGetValue((long)context.ToUInt64(), out channel)) return;
                var e = (CaptureEvent)Marshal.PtrToStructure(captureEvent, typeof(CaptureEvent));
                channel.Deliver(e.Length, e.Data);
            }
            catch (Exception fault)
            {
                Report(null, fault);
            }
        }

        private void Deliver(int length, IntPtr data)
        {
            TaskCompletionSource<bool> waiting;
            Device[] listening;
            lock (gate)
            {
                generation++;
                waiting = next;
                next = null;
                Monitor.PulseAll(gate);
                listening = devices;
            }
            if (waiting != null) waiting.TrySetResult(true);

            bool any = false;
            foreach (var device in listening) any |= device.HasHandlers;
            if (!any || length != Width * Height || (length > 0 && data == IntPtr.Zero)) return;
            var pixels = new byte[length];
            if (length > 0) Marshal.Copy(data, pixels, 0, length);
            // The capture thread holds the device's lock, which lets the same thread in again.
            var image = new FingerprintImage(Width, Height, pixels, FingerprintImage.ResolutionOf(handle));
            delivering = true;
            try
            {
                foreach (var device in listening) device.Raise(image);
            }
            finally
            {
                delivering = false;
            }
        }

        /// <summary>Reports what a handler threw: to the device's ImageHandlerFailed, else to Trace.</summary>
        internal static void Report(Device device, Exception fault)
        {
            try
            {
                if (device != null && device.ReportFailure(fault)) return;
                Trace.TraceError("QuorlynCap: an ImageArrived handler of device {0} threw; capture goes on: {1}",
                    device == null ? "?" : device.Index.ToString(), fault);
            }
            catch (Exception)
            {
                // Reporting must not end the capture thread either.
            }
        }
    }
}
