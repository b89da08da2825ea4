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
            // An application domain that is unloaded with devices open waits for their capture
            // threads, which call into it: they are closed first, as at the process's exit.
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => CloseAll();
        }

        internal readonly int Width;
        internal readonly int Height;
        private readonly IntPtr handle;
        private readonly long id;
        private int users;

        // The waits for the next image, under gate. No wait calls
        // sensorCapture itself: it would wait for the device's lock, which the capture thread
        // holds for as long as its plug-in's capture takes (a plug-in that waits for a finger:
        // seconds). A capture takes the copy of an image that arrived before it came (fresh), or
        // queues, and the capture thread serves the queue in the order the captures came, taking
        // each image into the first of them at the image's event, where it holds the lock already.
        private readonly object gate = new object();
        private bool closed;
        private Device[] devices = new Device[0];
        private byte[] fresh;
        private readonly LinkedList<Waiter> waiters = new LinkedList<Waiter>();

        /// <summary>A capture waiting for the next image, and what it got.</summary>
        internal sealed class Waiter
        {
            internal readonly byte[] Target;
            internal readonly Device Device;
            internal readonly TaskCompletionSource<int> Done =
                new TaskCompletionSource<int>(TaskCreationOptions.RunContinuationsAsynchronously);
            internal LinkedListNode<Waiter> Node;

            internal Waiter(byte[] target, Device device)
            {
                Target = target;
                Device = device;
            }
        }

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
                    int width = ReadDimension(handle, NativeMethods.ParamImageWidth);
                    int height = ReadDimension(handle, NativeMethods.ParamImageHeight);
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

        // The width (code 1) or height (code 2) as the library reads it at the open: the first 4
        // bytes that sensorGetParameterEx leaves in a zeroed buffer of 64, whatever its result (a
        // plug-in may answer the codes only there).
        private static int ReadDimension(DeviceHandle handle, int code)
        {
            var buffer = new byte[64];
            int length = buffer.Length;
            int result = NativeMethods.sensorGetParameterEx(handle, code, buffer, ref length);
            if (result == ResultCodes.InvalidHandle) throw new QuorlynCapException("sensorGetParameterEx failed", result);
            return BitConverter.ToInt32(buffer, 0);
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
        // this assembly are disposed then, and the closes under way on threads of their own are
        // waited for (within the library's bound of a close and a little).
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
            var clock = Stopwatch.StartNew();
            lock (Registry)
            {
                while (closing > 0)
                {
                    int left = ClosingBoundMs - (int)clock.ElapsedMilliseconds;
                    if (left <= 0 || !Monitor.Wait(Registry, left)) break;
                }
            }
        }

        // Closes (and releases) that a capture thread asked for, running on threads of their own.
        private static int closing;
        private const int ClosingBoundMs = 2500;

        /// <summary>Runs a close on a thread of its own, at once: a capture thread cannot close its
        /// own device (its close waits for that thread), and the thread pool may be busy for long.</summary>
        internal static void CloseElsewhere(Action close)
        {
            lock (Registry) closing++;
            var thread = new Thread(() =>
            {
                try
                {
                    close();
                }
                finally
                {
                    lock (Registry)
                    {
                        closing--;
                        Monitor.PulseAll(Registry);
                    }
                }
            });
            thread.IsBackground = true;
            thread.Name = "QuorlynCap close";
            thread.Start();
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

        /// <summary>Takes the copy of an image that arrived before, into target; false when there is none.</summary>
        internal bool TryTakeFresh(byte[] target)
        {
            lock (gate)
            {
                if (fresh == null) return false;
                Buffer.BlockCopy(fresh, 0, target, 0, fresh.Length);
                fresh = null;
                return true;
            }
        }

        /// <summary>Forgets the copy of an image that arrived before (a suspend discards it).</summary>
        internal void Discard()
        {
            lock (gate) fresh = null;
        }

        /// <summary>The ready image into target at once, else a waiter in the queue; null when
        /// the image was taken at once.</summary>
        internal Waiter TakeOrQueue(byte[] target, Device device)
        {
            lock (gate)
            {
                if (fresh != null)
                {
                    Buffer.BlockCopy(fresh, 0, target, 0, fresh.Length);
                    fresh = null;
                    return null;
                }
                var waiter = new Waiter(target, device);
                if (closed || device.IsDisposed)
                    waiter.Done.TrySetResult(ResultCodes.InvalidHandle);
                else
                    waiter.Node = waiters.AddLast(waiter);
                return waiter;
            }
        }

        /// <summary>Takes a waiter out of the queue; false when it was served meanwhile.</summary>
        internal bool Withdraw(Waiter waiter)
        {
            lock (gate)
            {
                if (waiter.Node == null) return false;
                waiters.Remove(waiter.Node);
                waiter.Node = null;
                return true;
            }
        }

        // Ends the waits of device (null: of every device) with InvalidHandle; under gate.
        private List<Waiter> EndWaits(Device device)
        {
            var ended = new List<Waiter>();
            for (LinkedListNode<Waiter> node = waiters.First; node != null;)
            {
                LinkedListNode<Waiter> following = node.Next;
                if (device == null || node.Value.Device == device)
                {
                    waiters.Remove(node);
                    node.Value.Node = null;
                    ended.Add(node.Value);
                }
                node = following;
            }
            return ended;
        }

        /// <summary>Ends every wait, which then looks at its device again; the queued captures
        /// of a disposed device or an ended channel fail.</summary>
        internal void Wake()
        {
            var ended = new List<Waiter>();
            lock (gate)
            {
                if (closed)
                    ended = EndWaits(null);
                else
                    foreach (Device device in AllWaitingDevices()) if (device.IsDisposed) ended.AddRange(EndWaits(device));
                foreach (Waiter waiter in ended) waiter.Done.TrySetResult(ResultCodes.InvalidHandle);
                Monitor.PulseAll(gate);
            }
        }

        private List<Device> AllWaitingDevices()
        {
            var found = new List<Device>();
            foreach (Waiter waiter in waiters) if (!found.Contains(waiter.Device)) found.Add(waiter.Device);
            return found;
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
            catch (ThreadAbortException fault)
            {
                // Not into the library: its frames hold the device's lock.
                Thread.ResetAbort();
                Report(null, fault);
            }
            catch (Exception fault)
            {
                Report(null, fault);
            }
        }

        /// <summary>The resolution of the last image, read on the capture thread at its event (where
        /// the device's lock is that thread's already), so that no capture waits for a plug-in to
        /// learn it: { x, y, assumed ? 1 : 0 }.</summary>
        internal int[] Resolution
        {
            get { lock (gate) return resolution ?? new[] { FingerprintImage.AssumedResolution, FingerprintImage.AssumedResolution, 1 }; }
        }

        private int[] resolution;

        private unsafe void Deliver(int length, IntPtr data)
        {
            Device[] listening;
            int[] resolutionNow = FingerprintImage.ResolutionOf(handle);
            lock (gate)
            {
                resolution = resolutionNow;
                if (waiters.Count > 0)
                {
                    // The first capture that waits takes the image, as the library hands it out:
                    // the device's lock is this thread's already, so the call does not wait.
                    Waiter served = waiters.First.Value;
                    waiters.RemoveFirst();
                    served.Node = null;
                    byte[] target = served.Target.Length > 0 ? served.Target : new byte[1];
                    int taken;
                    fixed (byte* into = target) taken = NativeMethods.sensorCaptureRaw(handle, into, served.Target.Length);
                    served.Done.TrySetResult(taken);
                    fresh = null;
                }
                else if (length == Width * Height && (length == 0 || data != IntPtr.Zero))
                {
                    fresh = new byte[length];
                    if (length > 0) Marshal.Copy(data, fresh, 0, length);
                }
                Monitor.PulseAll(gate);
                listening = devices;
            }

            bool any = false;
            foreach (var device in listening) any |= device.HasHandlers;
            if (!any || length != Width * Height || (length > 0 && data == IntPtr.Zero)) return;
            var pixels = new byte[length];
            if (length > 0) Marshal.Copy(data, pixels, 0, length);
            var image = new FingerprintImage(Width, Height, pixels, resolutionNow);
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
