// An open device: parameters, captures and the ImageArrived event.
using System;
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
        /// <exception cref="QuorlynCapException">The plug-in's result was negative.</exception>
        public void SetParameter(int code, int value)
        {
            QuorlynCapException.Check("sensorSetParameter", NativeMethods.sensorSetParameter(Handle(), code, value));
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
        /// <exception cref="QuorlynCapException">The plug-in's result was negative.</exception>
        public void SetParameterBytes(int code, byte[] value)
        {
            if (value == null) throw new ArgumentNullException("value");
            // A buffer of at least one byte: an empty array is not passed as a null pointer.
            byte[] buffer = value.Length > 0 ? value : new byte[1];
            QuorlynCapException.Check("sensorSetParameterEx",
                NativeMethods.sensorSetParameterEx(Handle(), code, buffer, value.Length));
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

        // ---- Images ------------------------------------------------------------------------

        private int ImageBytes
        {
            get { return channel.Width * channel.Height; }
        }

        // The ready image into target: its byte count, or ResultCodes.NoImage.
        private unsafe int Take(byte[] target)
        {
            // An empty array would give a null pointer, which the library refuses.
            byte[] buffer = target.Length > 0 ? target : new byte[1];
            int result;
            fixed (byte* pixels = buffer) result = NativeMethods.sensorCapture(Handle(), pixels, target.Length);
            if (result == ResultCodes.NoImage) return result;
            return QuorlynCapException.Check("sensorCapture", result);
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
            byte[] buffer = TakeSpare();
            if (Take(buffer) == ResultCodes.NoImage)
            {
                Interlocked.CompareExchange(ref spare, buffer, null);
                image = null;
                return false;
            }
            image = new FingerprintImage(Width, Height, buffer, FingerprintImage.ResolutionOf(channel.Value));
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
            return new FingerprintImage(Width, Height, buffer, FingerprintImage.ResolutionOf(channel.Value));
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
            var clock = Stopwatch.StartNew();
            while (true)
            {
                // The count before the take: an image that arrives after the take ends the wait.
                long seen = channel.Generation;
                int taken = Take(target);
                if (taken >= 0) return taken;
                if (Channel.OnCaptureThread)
                    throw new QuorlynCapException("no image ready in an ImageArrived handler", ResultCodes.NoImage);
                int wait = -1;
                if (!forever)
                {
                    TimeSpan left = timeout - clock.Elapsed;
                    if (left <= TimeSpan.Zero)
                        throw new QuorlynCapException("no image from device " + index + " within " + timeout, ResultCodes.NoImage);
                    wait = Milliseconds(left);
                }
                channel.Wait(seen, wait, this);
                if (disposed) throw new QuorlynCapException("device " + index + " was disposed during the capture", ResultCodes.InvalidHandle);
            }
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
            byte[] buffer = new byte[ImageBytes];
            while (true)
            {
                cancellation.ThrowIfCancellationRequested();
                if (disposed) throw new QuorlynCapException("device " + index + " was disposed during the capture", ResultCodes.InvalidHandle);
                // Asked for before the take: an image that arrives after the take completes it.
                Task next = channel.NextImage(channel.Generation);
                if (Take(buffer) >= 0) return new FingerprintImage(Width, Height, buffer, FingerprintImage.ResolutionOf(channel.Value));
                if (!cancellation.CanBeCanceled)
                {
                    await next.ConfigureAwait(false);
                    continue;
                }
                var cancelled = new TaskCompletionSource<bool>(TaskCreationOptions.RunContinuationsAsynchronously);
                using (cancellation.Register(state => ((TaskCompletionSource<bool>)state).TrySetResult(true), cancelled))
                {
                    await Task.WhenAny(next, cancelled.Task).ConfigureAwait(false);
                }
            }
        }

        /// <summary>Pauses capture and discards an image that is ready.</summary>
        public void Suspend()
        {
            NativeMethods.sensorSuspend(Handle());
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
