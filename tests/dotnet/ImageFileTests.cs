// PNG and PGM files of captured images, read back by the stored-images plug-in.
using System;
using System.IO;
using System.Linq;
using NUnit.Framework;
using Vessmar.QuorlynCap;

namespace Vessmar.QuorlynCap.Tests
{
    [TestFixture]
    public class ImageFileTests
    {
        [Test]
        public void SavedFilesServeTheSamePixels()
        {
            string folder = Sim.TempFolder("files");
            try
            {
                using (var sensors = new Sensors())
                {
                    FingerprintImage image;
                    using (var device = sensors.Open(Sim.Small)) image = device.Capture(Sim.Patience);
                    image.SavePgm(Path.Combine(folder, "a.pgm"));
                    image.SavePng(Path.Combine(folder, "b.png"));
                    // A gradient, so that every value and every row's filter byte shows.
                    var ramp = new FingerprintImage(256, 3, Enumerable.Range(0, 768).Select(i => (byte)(i * 7 + i / 256)).ToArray());
                    Assert.AreEqual(ramp.Pixels[300], ramp[44, 1]);

                    using (var setter = sensors.Open(Sim.Stored))
                    {
                        setter.SetParameterText(Sim.StoredFolder, folder);
                    }
                    // Opened again: the size is the folder's first image's, taken at open.
                    using (var stored = sensors.Open(Sim.Stored))
                    {
                        Assert.AreEqual(256, stored.Width);
                        Assert.AreEqual(360, stored.Height);
                        Assert.AreEqual(2, stored.GetParameter(0x202), "two files");
                        stored.SetParameter(Sim.StoredTouchFrames, 1);
                        stored.SetParameter(Sim.StoredPauseFrames, 0);
                        for (int i = 0; i < 4; ++i)
                            Assert.AreEqual(image.Pixels, stored.Capture(Sim.Patience).Pixels, "image " + i + " (a.pgm, b.png, ...)");
                        Assert.AreEqual(0, stored.GetParameter(0x201), "no file skipped");
                        stored.SetParameterBytes(Sim.StoredFolder, new byte[0]);
                    }

                    // The gradient alone, as PNG, through a folder of its own.
                    string rampFolder = Path.Combine(folder, "ramp");
                    Directory.CreateDirectory(rampFolder);
                    ramp.SavePng(Path.Combine(rampFolder, "ramp.png"));
                    using (var setter = sensors.Open(Sim.Stored)) setter.SetParameterText(Sim.StoredFolder, rampFolder);
                    using (var stored = sensors.Open(Sim.Stored))
                    {
                        Assert.AreEqual(new[] { 256, 3 }, new[] { stored.Width, stored.Height });
                        Assert.AreEqual(ramp.Pixels, stored.Capture(Sim.Patience).Pixels);
                        stored.SetParameterBytes(Sim.StoredFolder, new byte[0]);
                    }
                }
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        // Records and PNG files carry the resolution: written here, served back by the stored-images
        // device with the same pixels and figure.
        [Test]
        public void RecordsAndPngCarryTheResolution()
        {
            string folder = Sim.TempFolder("records");
            try
            {
                using (var sensors = new Sensors())
                {
                    FingerprintImage image;
                    using (var device = sensors.Open(Sim.Small)) image = device.Capture(Sim.Patience);
                    Assert.AreEqual(500, image.ResolutionX);
                    Assert.AreEqual(500, image.ResolutionY);
                    Assert.IsFalse(image.ResolutionAssumed);
                    var fine = new FingerprintImage(image.Width, image.Height, image.Pixels, 1000, 1000);
                    foreach (var format in new[] { RecordFormat.Iso19794_4, RecordFormat.Ansi381 })
                    {
                        byte[] record = fine.ToRecord(format, 4);
                        int header = format == RecordFormat.Iso19794_4 ? 32 : 36;
                        Assert.AreEqual(header + 14 + 256 * 360, record.Length);
                        Assert.AreEqual(4, record[header + 4], "finger position");
                        var back = FingerprintImage.FromRecord(record);
                        Assert.AreEqual(1, back.Count);
                        Assert.AreEqual(image.Pixels, back[0].Pixels);
                        Assert.AreEqual(1000, back[0].ResolutionY);
                    }
                    Assert.AreEqual(2, FingerprintImage.FromRecord(FingerprintImage.ToRecord(RecordFormat.Ansi381, 0, image, image)).Count);
                    byte[] compressed = image.ToRecord(RecordFormat.Iso19794_4);
                    compressed[29] = 2;
                    var refused = Assert.Throws<ArgumentException>(() => FingerprintImage.FromRecord(compressed));
                    StringAssert.Contains("compressed image", refused.Message);

                    fine.SaveRecord(Path.Combine(folder, "a.fir"), RecordFormat.Iso19794_4);
                    using (var setter = sensors.Open(Sim.Stored)) setter.SetParameterText(Sim.StoredFolder, folder);
                    using (var stored = sensors.Open(Sim.Stored))
                    {
                        FingerprintImage served = stored.Capture(Sim.Patience);
                        Assert.AreEqual(image.Pixels, served.Pixels);
                        Assert.AreEqual(1000, served.ResolutionX);
                        Assert.IsFalse(served.ResolutionAssumed);
                        stored.SetParameterBytes(Sim.StoredFolder, new byte[0]);
                    }
                    File.Delete(Path.Combine(folder, "a.fir"));
                    fine.SavePng(Path.Combine(folder, "b.png"));
                    using (var setter = sensors.Open(Sim.Stored)) setter.SetParameterText(Sim.StoredFolder, folder);
                    using (var stored = sensors.Open(Sim.Stored))
                    {
                        FingerprintImage served = stored.Capture(Sim.Patience);
                        Assert.AreEqual(image.Pixels, served.Pixels);
                        Assert.AreEqual(1000, served.ResolutionX, "from the PNG's pHYs");
                        stored.SetParameterBytes(Sim.StoredFolder, new byte[0]);
                    }
                }
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        [Test]
        public void FilesOfAnEmptyImage()
        {
            var empty = new FingerprintImage(0, 0, new byte[0]);
            using (var stream = new MemoryStream())
            {
                Assert.Throws<InvalidOperationException>(() => empty.WritePng(stream), "a PNG needs a pixel");
                empty.WritePgm(stream);
                Assert.AreEqual("P5\n0 0\n255\n", System.Text.Encoding.ASCII.GetString(stream.ToArray()));
            }
            Assert.Throws<ArgumentException>(() => new FingerprintImage(2, 2, new byte[3]));
            Assert.Throws<ArgumentNullException>(() => new FingerprintImage(2, 2, null));
            Assert.Throws<ArgumentOutOfRangeException>(() => { var unused = new FingerprintImage(1, 1, new byte[1])[1, 0]; });
        }
    }
}
