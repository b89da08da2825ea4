// Capture, the event, async capture, parameters, dispose and bad input on the simulated devices.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;
using Vessmar.QuorlynCap;

namespace Vessmar.QuorlynCap.Tests
{
    [TestFixture]
    public class DeviceTests
    {
        private Sensors sensors;

        [SetUp]
        public void Open()
        {
            sensors = new Sensors();
        }

        [TearDown]
        public void Close()
        {
            sensors.Dispose();
        }

        [Test]
        public void CapturesTheImagesAsTheCApiHandsThemOut()
        {
            const int count = 3, size = 640 * 480;
            string raw = Path.Combine(Path.GetTempPath(), "qcap-dotnet-" + Process.GetCurrentProcess().Id + ".raw");
            string output;
            int code = Sim.Run(Sim.Environment("QCAP_CAPTURE_RAW"),
                Sim.Large + " " + count + " " + raw + " " + Sim.TouchFrames + "=1 " + Sim.PauseFrames + "=0", out output);
            Assert.AreEqual(0, code, output);
            byte[] reference = File.ReadAllBytes(raw);
            File.Delete(raw);

            using (var device = sensors.Open(Sim.Large))
            {
                device.SetParameter(Sim.TouchFrames, 1);
                device.SetParameter(Sim.PauseFrames, 0);
                // The first image in an array of its own, the others into a longer reused buffer.
                Assert.AreEqual(reference.Take(size).ToArray(), device.Capture(Sim.Patience).Pixels, "image 0");
                var buffer = Enumerable.Repeat((byte)0xEE, size + 16).ToArray();
                for (int i = 1; i < count; ++i)
                {
                    Assert.AreEqual(size, device.Capture(Sim.Patience, buffer));
                    Assert.AreEqual(reference.Skip(i * size).Take(size).ToArray(), buffer.Take(size).ToArray(), "image " + i);
                }
                Assert.IsTrue(buffer.Skip(size).All(b => b == 0xEE), "nothing written past the image");
            }
        }

        [Test]
        public void ParametersAreDescribedAsThePlugInDescribesThem()
        {
            using (var device = sensors.Open(Sim.Small))
            {
                IList<ParameterInfo> described = device.Parameters();
                Assert.AreEqual("width", described[0].Name);
                ParameterInfo touch = device.Parameter("touch-frames");
                Assert.AreEqual(Sim.TouchFrames, touch.Code);
                Assert.AreEqual(ParameterType.Integer, touch.Type);
                Assert.IsFalse(touch.ReadOnly);
                Assert.AreEqual(new[] { 1, 1000, 3 }, new[] { touch.Minimum, touch.Maximum, touch.DefaultValue });
                Assert.AreEqual("captures", touch.Unit);
                Assert.IsTrue(device.Parameter("width").ReadOnly);
                var missing = Assert.Throws<KeyNotFoundException>(() => device.Parameter("frob"));
                StringAssert.Contains("has no parameter 'frob' (it has width, height, ", missing.Message);
            }
            using (var stored = sensors.Open(Sim.Stored))
            {
                ParameterInfo folder = stored.Parameter("folder");
                Assert.AreEqual(Sim.StoredFolder, folder.Code);
                Assert.AreEqual(ParameterType.Text, folder.Type);
                Assert.AreEqual(259, folder.Maximum);
            }
        }

        [Test]
        public void AnAbortInAHandlerLeavesTheCaptureThreadRunning()
        {
            using (var device = Sim.OpenBusy(sensors, Sim.Small))
            {
                int aborts = 0;
                var reported = new List<Exception>();
                device.ImageHandlerFailed += (sender, e) => { lock (reported) reported.Add(e.Exception); };
                device.ImageArrived += (sender, e) =>
                {
                    if (Interlocked.Increment(ref aborts) == 1) Thread.CurrentThread.Abort();
                };
                device.Capture(Sim.Patience);
                device.Capture(Sim.Patience);
                device.Capture(Sim.Patience);
                Assert.GreaterOrEqual(aborts, 2);
                lock (reported) Assert.IsInstanceOf<ThreadAbortException>(reported[0]);
            }
        }

        [Test]
        public void CapturesOfOneDeviceAreServedInTheOrderTheyCame()
        {
            // Sixteen threads take two images each from a device that delivers one about every
            // 200 ms: served in turn, none waits for more than the fifteen images before its own.
            const int threads = 16, each = 2;
            var failures = new List<string>();
            using (var device = Sim.OpenBusy(sensors, Sim.Small))
            {
                device.Capture(Sim.Patience);
                var takers = Enumerable.Range(0, threads).Select(n => new Thread(() =>
                {
                    for (int i = 0; i < each; ++i)
                    {
                        try
                        {
                            device.Capture(TimeSpan.FromSeconds(10));
                        }
                        catch (QuorlynCapException e)
                        {
                            lock (failures) failures.Add("thread " + n + ", image " + i + ": " + e.Message);
                        }
                    }
                })).ToList();
                takers.ForEach(t => t.Start());
                takers.ForEach(t => t.Join());
            }
            Assert.IsEmpty(failures);
        }

        [Test]
        public void SuspendPausesAndATimeoutHasTheNoImageCode()
        {
            using (var device = Sim.OpenBusy(sensors, Sim.Small))
            {
                device.Capture(Sim.Patience);
                device.Suspend();
                // At most one image of a cycle under way may still come.
                try { device.Capture(TimeSpan.FromSeconds(1)); } catch (QuorlynCapException) { }
                var clock = Stopwatch.StartNew();
                var error = Assert.Throws<QuorlynCapException>(() => device.Capture(TimeSpan.FromMilliseconds(600)));
                Assert.AreEqual(ResultCodes.NoImage, error.Code);
                Assert.GreaterOrEqual(clock.ElapsedMilliseconds, 590, "the capture waited its timeout");
                FingerprintImage none;
                Assert.IsFalse(device.TryPoll(out none));
                Assert.IsNull(none);
                Assert.AreEqual(ResultCodes.NoImage,
                    Assert.Throws<QuorlynCapException>(() => device.Capture(TimeSpan.Zero)).Code, "a zero timeout only looks");
                device.Resume();
                Assert.AreEqual(256 * 360, device.Capture(Sim.Patience).Pixels.Length);
                FingerprintImage polled = null;
                var polling = Stopwatch.StartNew();
                while (!device.TryPoll(out polled) && polling.Elapsed < Sim.Patience) Thread.Sleep(10);
                Assert.IsNotNull(polled);
                Assert.AreEqual(256 * 360, polled.Pixels.Length);
            }
        }

        [Test]
        public void TheEventBringsEachImageOnTheCaptureThread()
        {
            using (var device = Sim.OpenBusy(sensors, Sim.Large))
            {
                var images = new List<FingerprintImage>();
                var threads = new HashSet<int>();
                var enough = new ManualResetEventSlim();
                int capturedInHandler = 0;
                device.ImageArrived += (sender, e) =>
                {
                    Assert.AreSame(device, sender);
                    // The image is ready for a capture in the handler too, and equal; once only, and a
                    // capture with nothing ready does not wait on the capture thread.
                    bool equal = device.Capture(TimeSpan.Zero).Pixels.SequenceEqual(e.Image.Pixels);
                    var none = Assert.Throws<QuorlynCapException>(() => device.Capture(Sim.Patience));
                    if (equal && none.Code == ResultCodes.NoImage) Interlocked.Increment(ref capturedInHandler);
                    lock (images)
                    {
                        images.Add(e.Image);
                        threads.Add(Thread.CurrentThread.ManagedThreadId);
                        if (images.Count == 3) enough.Set();
                    }
                };
                Assert.IsTrue(enough.Wait(Sim.Patience), "three images within 30 s");
                lock (images)
                {
                    Assert.AreEqual(1, threads.Count, "one capture thread");
                    Assert.IsFalse(threads.Contains(Thread.CurrentThread.ManagedThreadId));
                    Assert.IsTrue(images.All(i => i.Width == 640 && i.Height == 480 && i.Pixels.Length == 640 * 480));
                }
                Assert.GreaterOrEqual(capturedInHandler, 3);
            }
        }

        [Test]
        public void WhatAHandlerThrowsIsReportedAndCaptureGoesOn()
        {
            using (var device = Sim.OpenBusy(sensors, Sim.Small))
            {
                var reported = new List<Exception>();
                int after = 0;
                var twice = new ManualResetEventSlim();
                device.ImageArrived += (sender, e) => { throw new InvalidOperationException("handler fault"); };
                device.ImageArrived += (sender, e) => { if (Interlocked.Increment(ref after) == 2) twice.Set(); };
                device.ImageHandlerFailed += (sender, e) => { lock (reported) reported.Add(e.Exception); };
                Assert.IsTrue(twice.Wait(Sim.Patience), "the second handler ran for two images");
                lock (reported)
                {
                    Assert.GreaterOrEqual(reported.Count, 2);
                    Assert.IsTrue(reported.All(r => r is InvalidOperationException && r.Message == "handler fault"));
                }
                // Without ImageHandlerFailed the fault goes to Trace, and capture goes on as well.
                var device2 = Sim.OpenBusy(sensors, Sim.Large);
                var arrived = new CountdownEvent(2);
                device2.ImageArrived += (sender, e) => { arrived.Signal(); throw new Exception("unreported"); };
                Assert.IsTrue(arrived.Wait(Sim.Patience));
                Assert.AreEqual(640 * 480, device2.Capture(Sim.Patience).Pixels.Length);
            }
        }

        [Test]
        public void AsyncCaptureCompletesAndCancels()
        {
            using (var busy = Sim.OpenBusy(sensors, Sim.Large))
            {
                Task<FingerprintImage> capture = busy.CaptureAsync();
                Assert.IsTrue(capture.Wait(Sim.Patience));
                Assert.AreEqual(640 * 480, capture.Result.Pixels.Length);
            }
            using (var device = Sim.OpenQuiet(sensors, Sim.Large))
            {
                using (var cancel = new CancellationTokenSource())
                {
                    Task<FingerprintImage> waiting = device.CaptureAsync(cancel.Token);
                    Thread.Sleep(300);
                    Assert.IsFalse(waiting.IsCompleted, "no image in a pause");
                    cancel.Cancel();
                    var error = Assert.Throws<AggregateException>(() => waiting.Wait(Sim.Patience));
                    Assert.IsInstanceOf<OperationCanceledException>(error.InnerException);
                    Assert.IsTrue(waiting.IsCanceled);
                }
                using (var cancelled = new CancellationTokenSource())
                {
                    cancelled.Cancel();
                    Assert.IsTrue(device.CaptureAsync(cancelled.Token).ContinueWith(t => t.IsCanceled).Result);
                }
                device.SetParameter(Sim.PauseFrames, 0);
                Assert.IsTrue(device.CaptureAsync(new CancellationTokenSource().Token).Wait(Sim.Patience));
            }
        }

        [Test]
        public void ADisposeEndsTheWaitsOfOtherThreads()
        {
            var device = Sim.OpenQuiet(sensors, Sim.Small);
            var async = device.CaptureAsync();
            Exception waitFault = null;
            var waiter = new Thread(() =>
            {
                try { device.Capture(Timeout.InfiniteTimeSpan); } catch (Exception e) { waitFault = e; }
            });
            waiter.Start();
            Thread.Sleep(200);
            IntPtr handle = Sim.HandleOf(device);
            device.Dispose();
            Assert.IsTrue(waiter.Join(Sim.Patience), "the waiting capture ended");
            Assert.IsInstanceOf<QuorlynCapException>(waitFault);
            Assert.AreEqual(ResultCodes.InvalidHandle, ((QuorlynCapException)waitFault).Code);
            var error = Assert.Throws<AggregateException>(() => async.Wait(Sim.Patience));
            Assert.AreEqual(ResultCodes.InvalidHandle, ((QuorlynCapException)error.InnerException).Code);
            Sim.AssertClosed(handle);
        }

        [Test]
        public void EveryCallOnADisposedDeviceThrows()
        {
            var device = sensors.Open(Sim.Small);
            IntPtr handle = Sim.HandleOf(device);
            device.Dispose();
            Assert.DoesNotThrow(device.Dispose);
            Assert.IsTrue(device.IsDisposed);
            Sim.AssertClosed(handle);
            FingerprintImage image;
            var calls = new Dictionary<string, TestDelegate>
            {
                { "GetParameter", () => device.GetParameter(1) },
                { "SetParameter", () => device.SetParameter(Sim.TouchFrames, 1) },
                { "GetParameterBytes", () => device.GetParameterBytes(1) },
                { "SetParameterBytes", () => device.SetParameterBytes(Sim.TouchFrames, new byte[4]) },
                { "GetParameterText", () => device.GetParameterText(1) },
                { "SetParameterText", () => device.SetParameterText(Sim.TouchFrames, "x") },
                { "Capture", () => device.Capture(TimeSpan.Zero) },
                { "Capture into a buffer", () => device.Capture(TimeSpan.Zero, new byte[256 * 360]) },
                { "CaptureAsync", () => device.CaptureAsync() },
                { "TryPoll", () => device.TryPoll(out image) },
                { "Suspend", device.Suspend },
                { "Resume", device.Resume },
            };
            foreach (var call in calls)
                Assert.Throws<ObjectDisposedException>(call.Value, call.Key);
        }

        [Test]
        public void BadArgumentsAreRefused()
        {
            using (var device = sensors.Open(Sim.Small))
            {
                Assert.Throws<ArgumentNullException>(() => device.Capture(TimeSpan.Zero, null));
                var shortBuffer = Assert.Throws<QuorlynCapException>(() => device.Capture(Sim.Patience, new byte[256 * 360 - 1]));
                Assert.AreEqual(ResultCodes.BufferTooSmall, shortBuffer.Code);
                Assert.Throws<ArgumentOutOfRangeException>(() => device.Capture(TimeSpan.FromMilliseconds(-2)));
                Assert.Throws<ArgumentOutOfRangeException>(() => device.Capture(TimeSpan.FromMilliseconds(-2), new byte[256 * 360]));
                Assert.Throws<ArgumentNullException>(() => device.SetParameterBytes(Sim.TouchFrames, null));
                Assert.Throws<ArgumentNullException>(() => device.SetParameterText(Sim.StoredFolder, null));
                Assert.Throws<ArgumentException>(() => device.SetParameterText(Sim.StoredFolder, "a\0b"));
                // The plug-in's own refusals carry its codes, named by the library; a refused set
                // says what the parameter's description allows.
                var refusals = new Dictionary<string, TestDelegate>
                {
                    { "sensorGetParameter failed: SENSOR_ERR_INVALID_PARAM (-2)", () => device.GetParameter(0x7777) },
                    { "sensorSetParameter failed: SENSOR_ERR_INVALID_PARAM (-2): touch-frames must be 1 to 1000",
                      () => device.SetParameter(Sim.TouchFrames, 0) },
                    { "sensorSetParameterEx failed: SENSOR_ERR_INVALID_PARAM (-2): touch-frames must be 1 to 1000",
                      () => device.SetParameterBytes(Sim.TouchFrames, new byte[0]) },
                    { "sensorSetParameter failed: SENSOR_ERR_INVALID_PARAM (-2): width is read-only", () => device.SetParameter(1, 5) },
                };
                foreach (var refusal in refusals)
                {
                    var refused = Assert.Throws<QuorlynCapException>(refusal.Value, refusal.Key);
                    Assert.AreEqual(ResultCodes.InvalidParam, refused.Code, refusal.Key);
                    Assert.AreEqual(refusal.Key, refused.Message);
                }
                Assert.AreEqual("SENSOR_ERR_DEVICE_GONE", ResultCodes.Name(ResultCodes.DeviceGone));
                Assert.AreEqual("-7", ResultCodes.Name(-7));
                // The device still works.
                Assert.AreEqual(256, device.GetParameter(1));
            }
        }

        [Test]
        public void ParametersInTheirThreeForms()
        {
            using (var device = sensors.Open(Sim.Large))
            {
                device.SetParameter(Sim.TouchFrames, 7);
                Assert.AreEqual(7, device.GetParameter(Sim.TouchFrames));
                Assert.AreEqual(BitConverter.GetBytes(640), device.GetParameterBytes(1));
                device.SetParameterBytes(Sim.PauseFrames, BitConverter.GetBytes(9));
                Assert.AreEqual(9, device.GetParameter(Sim.PauseFrames));
            }
            string folder = Sim.TempFolder("text parameter é");
            try
            {
                using (var stored = sensors.Open(Sim.Stored))
                {
                    string before = stored.GetParameterText(Sim.StoredFolder);
                    stored.SetParameterText(Sim.StoredFolder, folder);
                    Assert.AreEqual(folder, stored.GetParameterText(Sim.StoredFolder));
                    stored.SetParameterBytes(Sim.StoredFolder, new byte[0]);   // the default folder again
                    Assert.AreEqual(before, stored.GetParameterText(Sim.StoredFolder));
                }
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        [Test]
        public void SharedIndexesCloseWithTheirLastDevice()
        {
            Device first = sensors.Open(Sim.Large), second = sensors.Open(Sim.Large);
            IntPtr handle = Sim.HandleOf(first);
            Assert.AreEqual(handle, Sim.HandleOf(second));
            first.Dispose();
            second.SetParameter(Sim.TouchFrames, 1000);
            second.SetParameter(Sim.PauseFrames, 0);
            Assert.AreEqual(640 * 480, second.Capture(Sim.Patience).Pixels.Length);
            second.Dispose();
            Sim.AssertClosed(handle);
        }

        [Test]
        public void AHandlerMayDisposeItsDevice()
        {
            var device = Sim.OpenBusy(sensors, Sim.Small);
            IntPtr handle = Sim.HandleOf(device);
            var disposed = new ManualResetEventSlim();
            device.ImageArrived += (sender, e) => { device.Dispose(); disposed.Set(); };
            Assert.IsTrue(disposed.Wait(Sim.Patience));
            Sim.AssertClosed(handle);
        }

        [Test]
        public void SixteenThreadsCapture()
        {
            const int threads = 16, each = 2;
            var failures = new List<Exception>();
            var taken = new int[threads];
            var workers = Enumerable.Range(0, threads).Select(t => new Thread(() =>
            {
                try
                {
                    // Each thread a device of its own over the two shared indexes.
                    using (var device = Sim.OpenBusy(sensors, t % 2))
                    {
                        var buffer = new byte[device.Width * device.Height];
                        for (int i = 0; i < each; ++i)
                        {
                            if (i % 2 == 0) device.Capture(Sim.Patience + Sim.Patience, buffer);
                            else device.CaptureAsync().Wait();
                            Assert.AreEqual(t % 2 == 0 ? 256 : 640, device.GetParameter(1));
                            taken[t]++;
                        }
                    }
                }
                catch (Exception e)
                {
                    lock (failures) failures.Add(e);
                }
            })).ToList();
            workers.ForEach(w => w.Start());
            foreach (var w in workers) Assert.IsTrue(w.Join(TimeSpan.FromMinutes(2)), "a capturing thread did not end");
            Assert.IsEmpty(failures, string.Join("\n", failures));
            Assert.IsTrue(taken.All(n => n == each));
        }

        [Test]
        public void TheCallbackSurvivesCollectionsWhileImagesArrive()
        {
            var counts = new int[2];
            var devices = new[] { Sim.OpenBusy(sensors, Sim.Small), Sim.OpenBusy(sensors, Sim.Large) };
            for (int i = 0; i < 2; ++i)
            {
                int which = i;
                devices[i].ImageArrived += (sender, e) => Interlocked.Increment(ref counts[which]);
            }
            var clock = Stopwatch.StartNew();
            // Collections, finalisers and garbage, until each device has delivered 6 images.
            while ((Volatile.Read(ref counts[0]) < 6 || Volatile.Read(ref counts[1]) < 6) && clock.Elapsed < Sim.Patience)
            {
                var garbage = new object[1000];
                for (int i = 0; i < garbage.Length; ++i) garbage[i] = new byte[i];
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            Assert.GreaterOrEqual(counts[0], 6);
            Assert.GreaterOrEqual(counts[1], 6);
        }
    }
}
