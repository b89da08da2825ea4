// An open device: parameters, captures and the ImageArrived event.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Vessmar.QuorlynCap
{
    /// <summary>The arguments of <see cref="Device.ImageArrived"/>.</summary>
    public sealed class ImageArrivedEventArgs : EventArgs
    {
        internal ImageArrivedEventArgs(FingerprintImage image)
        {
            Image = image;
        }

        /// <summary>The new image (its own array, shared by the handlers of this image).</summary>
        public FingerprintImage Image { get; private set; }
    }

    /// <summary>The arguments of <see cref="Device.ImageHandlerFailed"/>.</summary>
    public sealed class ImageHandlerFailedEventArgs : EventArgs
    {
        internal ImageHandlerFailedEventArgs(Exception exception)
        {
            Exception = exception;
        }

        /// <summary>What the ImageArrived handler threw.</summary>
        public Exception Exception { get; private set; }
    }

    /// <summary>An open device, from <see cref="Sensors.Open"/>. Dispose it: that stops its
    /// capture thread (when it is the last user of the index) and closes it in its plug-in.
    /// Every member may be called from any thread.</summary>
    public sealed class Device : IDisposable
    {
        private readonly Sensors sensors;
        private readonly DeviceHandle handle;
        private readonly Channel channel;
        private readonly int index;
        // An image buffer kept from a poll that found no image, for the next poll or capture.
        private byte[] spare;
        private volatile bool disposed;
        private int disposing;

        internal Device(Sensors sensors, int index, DeviceHandle handle, Channel channel)
        {
            this.sensors = sensors;
            this.index = index;
            this.handle = handle;
            this.channel = channel;
            channel.Add(this);
        }

        /// <summary>The device's global index, 0 to 15.</summary>
        public int Index
        {
            get { return index; }
        }

        /// <summary>The width of its images in pixels.</summary>
        public int Width
        {
            get { return channel.Width; }
        }

        /// <summary>The height of its images in rows.</summary>
        public int Height
        {
            get { return channel.Height; }
        }

        /// <summary>True once <see cref="Dispose"/> was called.</summary>
        public bool IsDisposed
        {
            get { return disposed; }
        }

        /// <summary>Raised for every image the device delivers, on the device's capture thread,
        /// with the device's lock held: other calls on this device wait meanwhile, so keep it short.
        /// A handler may call <see cref="Capture(TimeSpan)"/> (the image is ready then),
        /// <see cref="TryPoll"/>, the parameter methods, <see cref="Suspend"/>, <see cref="Resume"/>
        /// and <see cref="Dispose"/> of this device; it must not open devices, dispose the
        /// <see cref="Sensors"/> or wait for another thread that uses the device. What it throws goes
        /// to <see cref="ImageHandlerFailed"/> (or, without a handler there, to
        /// <see cref="Trace"/>), and capture goes on.</summary>
        public event EventHandler<ImageArrivedEventArgs> ImageArrived;

        /// <summary>Raised on the capture thread with what an <see cref="ImageArrived"/> handler threw.</summary>
        public event EventHandler<ImageHandlerFailedEventArgs> ImageHandlerFailed;

        internal bool HasHandlers
        {
            get { return !disposed && ImageArrived != null; }
        }

        internal void Raise(FingerprintImage image)
        {
            var handlers = ImageArrived;
            if (disposed || handlers == null) return;
            var args = new ImageArrivedEventArgs(image);
            foreach (EventHandler<ImageArrivedEventArgs> handler in handlers.GetInvocationList())
            {
                try
                {
                    handler(this, args);
                }
                catch (Exception fault)
                {
                    // An abort of the capture thread would unwind the library's frames, which hold
                    // the device's lock: it ends here, as any other fault of a handler.
                    if (fault is ThreadAbortException) Thread.ResetAbort();
                    Channel.Report(this, fault);
                }
            }
        }

        internal bool ReportFailure(Exception fault)
        {
            var handlers = ImageHandlerFailed;
            if (handlers == null) return false;
            handlers(this, new ImageHandlerFailedEventArgs(fault));
            return true;
        }

        private DeviceHandle Handle()
        {
            if (disposed) throw new ObjectDisposedException("Device " + index);
            return handle;
        }

        // ---- Parameters --------------------------------------------------------------------

        /// <summary>Reads an integer parameter from the device's plug-in.</summary>
        /// <exception cref="QuorlynCapException">The plug-in's result was negative.</exception>
        public int GetParameter(int code)
        {
            return QuorlynCapException.Check("sensorGetParameter", NativeMethods.sensorGetParameter(Handle(), code));
        }

        /// <summary>Sets an integer parameter in the device's plug-in.</summary>
        /// <exception cref="QuorlynCapException">The plug-in's result was negative; the message says
        /// what the parameter's description allows (e.g. "touch-frames must be 1 to 1000").</exception>
        public void SetParameter(int code, int value)
        {
            int result = NativeMethods.sensorSetParameter(Handle(), code, value);
            if (result < 0) throw new QuorlynCapException("sensorSetParameter failed", result, Accepted(code));
        }

        /// <summary>What the description of parameter code allows, for a refusal's message; "" when
        /// the device does not describe it.</summary>
        private string Accepted(int code)
        {
            try
            {
                foreach (ParameterInfo info in Parameters())
                    if (info.Code == code) return info.Accepted();
            }
            catch (QuorlynCapException)
            {
            }
            return "";
        }

        /// <summary>Reads a parameter as the bytes the plug-in writes. 256 bytes are offered;
        /// when the plug-in answers that it needs more, the call is made once more with that much.</summary>
        /// <exception cref="QuorlynCapException">The plug-in's result was negative.</exception>
        public byte[] GetParameterBytes(int code)
        {
            int capacity = 256;
            for (int attempt = 0; ; ++attempt)
            {
                var value = new byte[capacity];
                int length = capacity;
                int result = NativeMethods.sensorGetParameterEx(Handle(), code, value, ref length);
                if (result == ResultCodes.BufferTooSmall && attempt == 0 && length > capacity && length <= (1 << 24))
                {
                    capacity = length;
                    continue;
                }
                QuorlynCapException.Check("sensorGetParameterEx", result);
                int written = Math.Max(0, Math.Min(length, capacity));
                var bytes = new byte[written];
                Buffer.BlockCopy(value, 0, bytes, 0, written);
                return bytes;
            }
        }

        /// <summary>Sets a parameter to the bytes of value (which may be empty).</summary>
        /// <exception cref="ArgumentNullException">value is null.</exception>
        /// <exception cref="QuorlynCapException">The plug-in's result was negative; the message says
        /// what the parameter's description allows.</exception>
        public void SetParameterBytes(int code, byte[] value)
        {
            if (value == null) throw new ArgumentNullException("value");
            // A buffer of at least one byte: an empty array is not passed as a null pointer.
            byte[] buffer = value.Length > 0 ? value : new byte[1];
            int result = NativeMethods.sensorSetParameterEx(Handle(), code, buffer, value.Length);
            if (result < 0) throw new QuorlynCapException("sensorSetParameterEx failed", result, Accepted(code));
        }

        /// <summary>Reads a text parameter: the plug-in's bytes up to the first zero, as UTF-8.</summary>
        /// <exception cref="QuorlynCapException">The plug-in's result was negative.</exception>
        public string GetParameterText(int code)
        {
            byte[] bytes = GetParameterBytes(code);
            int end = Array.IndexOf(bytes, (byte)0);
            return Encoding.UTF8.GetString(bytes, 0, end < 0 ? bytes.Length : end);
        }

        /// <summary>Sets a text parameter: value as UTF-8 with a terminating zero.</summary>
        /// <exception cref="ArgumentNullException">value is null.</exception>
        /// <exception cref="ArgumentException">value holds a zero character.</exception>
        /// <exception cref="QuorlynCapException">The plug-in's result was negative.</exception>
        public void SetParameterText(int code, string value)
        {
            if (value == null) throw new ArgumentNullException("value");
            if (value.IndexOf('\0') >= 0) throw new ArgumentException("a text parameter cannot hold a zero character", "value");
            var bytes = new byte[Encoding.UTF8.GetByteCount(value) + 1];
            Encoding.UTF8.GetBytes(value, 0, value.Length, bytes, 0);
            SetParameterBytes(code, bytes);
        }

        /// <summary>The parameters the device's plug-in describes, in its order: codes, names,
        /// types, ranges and defaults (the library passes on at most 256).</summary>
        /// <exception cref="QuorlynCapException">Code <see cref="ResultCodes.Failed"/>: the plug-in does
        /// not describe its parameters (or described one with nonsense); another negative result.</exception>
        public IList<ParameterInfo> Parameters()
        {
            var described = new List<ParameterInfo>();
            var record = new byte[ParameterInfo.RecordBytes];
            int count;
            try
            {
                count = QuorlynCapException.Check("sensorGetParameterInfo", NativeMethods.sensorGetParameterInfo(Handle(), 0, record));
            }
            catch (EntryPointNotFoundException)
            {
                throw new QuorlynCapException("this QuorlynCap library cannot describe parameters (sensorGetParameterInfo)",
                    ResultCodes.Failed);
            }
            for (int position = 0; position < count; ++position)
            {
                if (position > 0)
                {
                    count = QuorlynCapException.Check("sensorGetParameterInfo",
                        NativeMethods.sensorGetParameterInfo(Handle(), position, record));
                    if (position >= count) break;
                }
                described.Add(new ParameterInfo(record));
            }
            return described;
        }

        /// <summary>The described parameter of that short name.</summary>
        /// <exception cref="KeyNotFoundException">The device describes none of that name (the
        /// message names the ones it has).</exception>
        public ParameterInfo Parameter(string name)
        {
            IList<ParameterInfo> described = Parameters();
            foreach (ParameterInfo info in described)
                if (info.Name == name) return info;
            var names = new List<string>();
            foreach (ParameterInfo info in described) names.Add(info.Name);
            throw new KeyNotFoundException("device " + index + " has no parameter '" + name + "' (it has "
                + (names.Count > 0 ? string.Join(", ", names) : "none") + ")");
        }

        // ---- Images ------------------------------------------------------------------------

        private int ImageBytes
        {
            get { return channel.Width * channel.Height; }
        }

        private byte[] TakeSpare()
        {
            return Interlocked.Exchange(ref spare, null) ?? new byte[ImageBytes];
        }

        /// <summary>Takes the ready image, if there is one: one that arrived since the last was taken.</summary>
        /// <param name="image">The image, in an array of its own; null when none is ready.</param>
        /// <returns>True when an image was taken.</returns>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public bool TryPoll(out FingerprintImage image)
        {
            Handle();
            byte[] buffer = TakeSpare();
            if (!channel.TryTakeFresh(buffer))
            {
                Interlocked.CompareExchange(ref spare, buffer, null);
                image = null;
                return false;
            }
            image = new FingerprintImage(Width, Height, buffer, channel.Resolution);
            return true;
        }

        /// <summary>Waits for the next image: returns at once with one that is ready, else with
        /// the first that arrives.</summary>
        /// <param name="timeout">How long to wait at most; <see cref="Timeout.InfiniteTimeSpan"/>: no limit.</param>
        /// <returns>The image, in an array of its own.</returns>
        /// <exception cref="ArgumentOutOfRangeException">timeout is negative (other than infinite).</exception>
        /// <exception cref="QuorlynCapException">Code <see cref="ResultCodes.NoImage"/>: none came within
        /// timeout (or none was ready, in an ImageArrived handler, where none can arrive);
        /// <see cref="ResultCodes.InvalidHandle"/>: the device was disposed during the wait.</exception>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public FingerprintImage Capture(TimeSpan timeout)
        {
            byte[] buffer = TakeSpare();
            try
            {
                Await(timeout, buffer);
            }
            catch
            {
                Interlocked.CompareExchange(ref spare, buffer, null);
                throw;
            }
            return new FingerprintImage(Width, Height, buffer, channel.Resolution);
        }

        /// <summary>Waits for the next image as <see cref="Capture(TimeSpan)"/> does, and has the
        /// library write it straight into buffer: the cheapest way to take image after image.</summary>
        /// <param name="timeout">How long to wait at most; <see cref="Timeout.InfiniteTimeSpan"/>: no limit.</param>
        /// <param name="buffer">At least <see cref="Width"/> x <see cref="Height"/> bytes; the image is
        /// written from index 0, the rest is left as it was.</param>
        /// <returns>The number of bytes written: Width x Height.</returns>
        /// <exception cref="ArgumentNullException">buffer is null.</exception>
        /// <exception cref="QuorlynCapException">Code <see cref="ResultCodes.BufferTooSmall"/>: buffer is
        /// shorter than an image (nothing is taken); otherwise as <see cref="Capture(TimeSpan)"/>.</exception>
        public int Capture(TimeSpan timeout, byte[] buffer)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            if (buffer.Length < ImageBytes)
            {
                throw new QuorlynCapException("a buffer of " + buffer.Length + " bytes cannot hold an image of "
                    + Width + " x " + Height, ResultCodes.BufferTooSmall);
            }
            return Await(timeout, buffer);
        }

        private static int Milliseconds(TimeSpan span)
        {
            double ms = Math.Ceiling(span.TotalMilliseconds);
            return ms >= int.MaxValue ? int.MaxValue - 1 : (int)ms;
        }

        private int Await(TimeSpan timeout, byte[] target)
        {
            bool forever = timeout == Timeout.InfiniteTimeSpan;
            if (timeout < TimeSpan.Zero && !forever)
                throw new ArgumentOutOfRangeException("timeout", timeout, "a timeout cannot be negative");
            Handle();
            if (channel.TryTakeFresh(target)) return ImageBytes;
            if (Channel.OnCaptureThread)
                throw new QuorlynCapException("no image ready in an ImageArrived handler", ResultCodes.NoImage);
            Channel.Waiter waiter = channel.TakeOrQueue(target, this);
            if (waiter == null) return ImageBytes;
            bool served;
            try
            {
                served = waiter.Done.Task.Wait(forever ? Timeout.Infinite : Milliseconds(timeout));
            }
            catch
            {
                // Interrupted (Thread.Interrupt, an abort): out of the queue, unless it was served
                // just now, when the image is given up.
                channel.Withdraw(waiter);
                throw;
            }
            if (!served && channel.Withdraw(waiter))
                throw new QuorlynCapException("no image from device " + index + " within " + timeout, ResultCodes.NoImage);
            return Served(waiter.Done.Task.Result);
        }

        private int Served(int result)
        {
            if (result == ResultCodes.InvalidHandle && disposed)
                throw new QuorlynCapException("device " + index + " was disposed during the capture", ResultCodes.InvalidHandle);
            return QuorlynCapException.Check("sensorCapture", result);
        }

        /// <summary>Waits for the next image without holding a thread.</summary>
        /// <returns>A task with the image (in an array of its own).</returns>
        public Task<FingerprintImage> CaptureAsync()
        {
            return CaptureAsync(CancellationToken.None);
        }

        /// <summary>Waits for the next image without holding a thread, until cancellation is requested.</summary>
        /// <param name="cancellation">Ends the wait: the task is then cancelled.</param>
        /// <returns>A task with the image (in an array of its own); it fails with a
        /// <see cref="QuorlynCapException"/> of code <see cref="ResultCodes.InvalidHandle"/> when the
        /// device is disposed meanwhile.</returns>
        /// <exception cref="ObjectDisposedException">The device is disposed.</exception>
        public Task<FingerprintImage> CaptureAsync(CancellationToken cancellation)
        {
            Handle();
            return CaptureLoopAsync(cancellation);
        }

        private async Task<FingerprintImage> CaptureLoopAsync(CancellationToken cancellation)
        {
            cancellation.ThrowIfCancellationRequested();
            byte[] buffer = new byte[ImageBytes];
            Channel.Waiter waiter = channel.TakeOrQueue(buffer, this);
            if (waiter == null) return new FingerprintImage(Width, Height, buffer, channel.Resolution);
            int result;
            using (cancellation.Register(() =>
            {
                if (channel.Withdraw(waiter)) waiter.Done.TrySetCanceled();
            }))
            {
                try
                {
                    result = await waiter.Done.Task.ConfigureAwait(false);
                }
                catch (OperationCanceledException)
                {
                    cancellation.ThrowIfCancellationRequested();
                    throw;
                }
            }
            Served(result);
            return new FingerprintImage(Width, Height, buffer, channel.Resolution);
        }

        /// <summary>Pauses capture and discards an image that is ready.</summary>
        public void Suspend()
        {
            NativeMethods.sensorSuspend(Handle());
            channel.Discard();
        }

        /// <summary>Resumes capture; the next image comes within about 200 ms.</summary>
        public void Resume()
        {
            NativeMethods.sensorResume(Handle());
        }

        /// <summary>Closes the device; a capture waiting on another thread then fails with
        /// <see cref="ResultCodes.InvalidHandle"/>. A second call does nothing. Called in an
        /// ImageArrived handler, the close is finished by another thread (a capture thread cannot
        /// end itself).</summary>
        public void Dispose()
        {
            if (Interlocked.Exchange(ref disposing, 1) != 0) return;
            disposed = true;
            sensors.Forget(this);
            channel.Remove(this);
            handle.Dispose();
        }

        /// <summary>"Device i WxH", or "(disposed)".</summary>
        public override string ToString()
        {
            return "Device " + index + (disposed ? " (disposed)" : " " + Width + "x" + Height);
        }
    }
}
