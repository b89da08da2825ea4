// An 8-bit grey image with its resolution, and its PNG and PGM files and finger image records.
using System;
using System.Collections.Generic;
using System.IO;
using System.IO.Compression;
using System.Text;

namespace Vessmar.QuorlynCap
{
    /// <summary>An 8-bit grey image: Width x Height bytes, row by row from the top left,
    /// 0 black to 255 white, and its resolution in pixels per inch.</summary>
    public sealed class FingerprintImage
    {
        /// <summary>The resolution taken for an image whose reader gives none: 500 pixels per inch.</summary>
        public const int AssumedResolution = 500;

        private readonly int width;
        private readonly int height;
        private readonly byte[] pixels;
        private readonly int resolutionX;
        private readonly int resolutionY;
        private readonly bool resolutionAssumed;

        /// <summary>An image over the given pixels (not copied), of 500 pixels per inch assumed.</summary>
        /// <exception cref="ArgumentNullException">pixels is null.</exception>
        /// <exception cref="ArgumentException">pixels does not hold width x height bytes.</exception>
        public FingerprintImage(int width, int height, byte[] pixels)
            : this(width, height, pixels, new[] { AssumedResolution, AssumedResolution, 1 })
        {
        }

        /// <summary>An image over the given pixels (not copied), of a known resolution.</summary>
        /// <exception cref="ArgumentNullException">pixels is null.</exception>
        /// <exception cref="ArgumentException">pixels does not hold width x height bytes.</exception>
        /// <exception cref="ArgumentOutOfRangeException">A resolution is outside 1 to 65535.</exception>
        public FingerprintImage(int width, int height, byte[] pixels, int resolutionX, int resolutionY)
            : this(width, height, pixels, new[] { resolutionX, resolutionY, 0 })
        {
            if (resolutionX < 1 || resolutionX > 65535) throw new ArgumentOutOfRangeException("resolutionX");
            if (resolutionY < 1 || resolutionY > 65535) throw new ArgumentOutOfRangeException("resolutionY");
        }

        internal FingerprintImage(int width, int height, byte[] pixels, int[] resolution)
        {
            if (pixels == null) throw new ArgumentNullException("pixels");
            if (width < 0 || height < 0 || pixels.LongLength != (long)width * height)
                throw new ArgumentException("an image of " + width + " x " + height + " needs as many bytes", "pixels");
            this.width = width;
            this.height = height;
            this.pixels = pixels;
            resolutionX = resolution[0];
            resolutionY = resolution[1];
            resolutionAssumed = resolution[2] != 0;
        }

        // A device's resolution now (its own, or 500 assumed): x, y, and 1 when assumed.
        internal static int[] ResolutionOf(IntPtr handle)
        {
            int x = NativeMethods.sensorGetParameterOf(handle, NativeMethods.ParamResolutionX);
            int y = NativeMethods.sensorGetParameterOf(handle, NativeMethods.ParamResolutionY);
            if (x < 1 || x > 65535 || y < 1 || y > 65535) return new[] { AssumedResolution, AssumedResolution, 1 };
            bool own = NativeMethods.sensorGetParameterOf(handle, NativeMethods.ParamResolutionSource) == NativeMethods.ResolutionOwn;
            return new[] { x, y, own ? 0 : 1 };
        }

        /// <summary>Pixels per inch across.</summary>
        public int ResolutionX
        {
            get { return resolutionX; }
        }

        /// <summary>Pixels per inch down.</summary>
        public int ResolutionY
        {
            get { return resolutionY; }
        }

        /// <summary>True when the reader gave no resolution and 500 pixels per inch is assumed.</summary>
        public bool ResolutionAssumed
        {
            get { return resolutionAssumed; }
        }

        /// <summary>This image as a finger image record, written by the library's record writer.</summary>
        /// <param name="format">The record's format.</param>
        /// <param name="finger">The finger position: 0 unknown, 1 right thumb ... 10 left little.</param>
        public byte[] ToRecord(RecordFormat format, int finger = 0)
        {
            return ToRecord(format, finger, this);
        }

        /// <summary>Images of one size as one finger image record: views 1, 2, ... of one finger,
        /// at the first image's resolution.</summary>
        /// <exception cref="ArgumentException">No image, images of different sizes, or a field the
        /// writer refuses (a finger outside 0 to 255, more than 255 views).</exception>
        public static byte[] ToRecord(RecordFormat format, int finger, params FingerprintImage[] views)
        {
            if (views == null || views.Length == 0) throw new ArgumentException("a record needs an image", "views");
            FingerprintImage first = views[0];
            int size = first.width * first.height;
            var all = new byte[(long)size * views.Length];
            for (int i = 0; i < views.Length; ++i)
            {
                if (views[i].width != first.width || views[i].height != first.height)
                    throw new ArgumentException("the images of one record have one size", "views");
                Buffer.BlockCopy(views[i].pixels, 0, all, i * size, size);
            }
            var info = new byte[NativeMethods.RecordInfoSize];
            int[] fields = { NativeMethods.RecordInfoVersion, (int)format, first.width, first.height,
                             first.resolutionX, first.resolutionY, views.Length, finger };
            for (int i = 0; i < fields.Length; ++i) Buffer.BlockCopy(BitConverter.GetBytes(fields[i]), 0, info, 4 * i, 4);
            int length = NativeMethods.sensorEncodeRecord(info, all, null, 0);
            if (length < 0) throw new ArgumentException("the record writer refused the images: " + length, "views");
            var record = new byte[length];
            QuorlynCapException.Check("sensorEncodeRecord", NativeMethods.sensorEncodeRecord(info, all, record, length));
            return record;
        }

        /// <summary>Every image of a finger image record (either format), with the record's
        /// resolution, read by the library's record reader.</summary>
        /// <exception cref="ArgumentNullException">record is null.</exception>
        /// <exception cref="ArgumentException">The reader refused the record; the message says why.</exception>
        public static IList<FingerprintImage> FromRecord(byte[] record)
        {
            if (record == null) throw new ArgumentNullException("record");
            var images = new List<FingerprintImage>();
            for (int position = 0, count = 1; position < count; ++position)
            {
                var info = new byte[NativeMethods.RecordInfoSize];
                Buffer.BlockCopy(BitConverter.GetBytes(NativeMethods.RecordInfoVersion), 0, info, 0, 4);
                int bytes = NativeMethods.sensorDecodeRecord(record, record.Length, position, info, null, 0);
                if (bytes < 0)
                {
                    int end = 96;
                    while (end < info.Length && info[end] != 0) ++end;
                    throw new ArgumentException("not a finger image record the library reads: " +
                                                Encoding.UTF8.GetString(info, 96, end - 96), "record");
                }
                var pixels = new byte[bytes];
                QuorlynCapException.Check("sensorDecodeRecord",
                                          NativeMethods.sensorDecodeRecord(record, record.Length, position, info, pixels, bytes));
                count = BitConverter.ToInt32(info, 24);
                images.Add(new FingerprintImage(BitConverter.ToInt32(info, 8), BitConverter.ToInt32(info, 12), pixels,
                                                BitConverter.ToInt32(info, 16), BitConverter.ToInt32(info, 20)));
            }
            return images;
        }

        /// <summary>Writes the image as a finger image record file.</summary>
        public void SaveRecord(string path, RecordFormat format, int finger = 0)
        {
            if (path == null) throw new ArgumentNullException("path");
            File.WriteAllBytes(path, ToRecord(format, finger));
        }

        /// <summary>Pixels a row.</summary>
        public int Width
        {
            get { return width; }
        }

        /// <summary>Rows.</summary>
        public int Height
        {
            get { return height; }
        }

        /// <summary>The pixels: the image's own array, not a copy.</summary>
        public byte[] Pixels
        {
            get { return pixels; }
        }

        /// <summary>The pixel at column x, row y.</summary>
        /// <exception cref="ArgumentOutOfRangeException">x or y lies outside the image.</exception>
        public byte this[int x, int y]
        {
            get
            {
                if (x < 0 || x >= width) throw new ArgumentOutOfRangeException("x");
                if (y < 0 || y >= height) throw new ArgumentOutOfRangeException("y");
                return pixels[y * width + x];
            }
        }

        /// <summary>Writes the image as a grey 8-bit PNG file, its resolution in the pHYs chunk.</summary>
        /// <exception cref="InvalidOperationException">The image has no pixels (PNG needs one).</exception>
        public void SavePng(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            using (var file = File.Create(path)) WritePng(file);
        }

        /// <summary>Writes the image as a binary (P5) PGM file with 8-bit samples.</summary>
        public void SavePgm(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            using (var file = File.Create(path)) WritePgm(file);
        }

        /// <summary>Writes the image to stream as a grey 8-bit PNG whose pHYs chunk holds the
        /// resolution (PNG counts per metre: 19685 at 500 pixels per inch).</summary>
        /// <exception cref="InvalidOperationException">The image has no pixels (PNG needs one).</exception>
        public void WritePng(Stream stream)
        {
            if (stream == null) throw new ArgumentNullException("stream");
            if (width == 0 || height == 0) throw new InvalidOperationException("a PNG needs at least one pixel");
            stream.Write(new byte[] { 0x89, (byte)'P', (byte)'N', (byte)'G', 0x0D, 0x0A, 0x1A, 0x0A }, 0, 8);
            var header = new byte[13];
            BigEndian(header, 0, (uint)width);
            BigEndian(header, 4, (uint)height);
            header[8] = 8;   // bits a sample; colour type 0 (grey), compression, filter and interlace 0
            Chunk(stream, "IHDR", header);
            var physical = new byte[9];
            BigEndian(physical, 0, (uint)Math.Round(resolutionX / 0.0254));
            BigEndian(physical, 4, (uint)Math.Round(resolutionY / 0.0254));
            physical[8] = 1;   // the unit: the metre
            Chunk(stream, "pHYs", physical);
            Chunk(stream, "IDAT", Zlib());
            Chunk(stream, "IEND", new byte[0]);
        }

        /// <summary>Writes the image to stream as a binary (P5) PGM with 8-bit samples.</summary>
        public void WritePgm(Stream stream)
        {
            if (stream == null) throw new ArgumentNullException("stream");
            byte[] header = Encoding.ASCII.GetBytes("P5\n" + width + " " + height + "\n255\n");
            stream.Write(header, 0, header.Length);
            stream.Write(pixels, 0, pixels.Length);
        }

        // The rows, each after its filter byte 0 (none), as a zlib stream.
        private byte[] Zlib()
        {
            using (var data = new MemoryStream())
            {
                data.WriteByte(0x78);
                data.WriteByte(0x9C);
                uint a = 1, b = 0;
                using (var deflate = new DeflateStream(data, CompressionLevel.Optimal, true))
                {
                    var filter = new byte[1];
                    for (int row = 0; row < height; ++row)
                    {
                        deflate.Write(filter, 0, 1);
                        deflate.Write(pixels, row * width, width);
                    }
                }
                // Adler-32 of the uncompressed rows, filter bytes included.
                for (int row = 0; row < height; ++row)
                {
                    b = (b + a) % 65521;
                    for (int i = row * width, end = i + width; i < end; ++i)
                    {
                        a = (a + pixels[i]) % 65521;
                        b = (b + a) % 65521;
                    }
                }
                var sum = new byte[4];
                BigEndian(sum, 0, (b << 16) | a);
                data.Write(sum, 0, 4);
                return data.ToArray();
            }
        }

        private static void Chunk(Stream stream, string kind, byte[] data)
        {
            var head = new byte[8];
            BigEndian(head, 0, (uint)data.Length);
            Encoding.ASCII.GetBytes(kind, 0, 4, head, 4);
            stream.Write(head, 0, 8);
            stream.Write(data, 0, data.Length);
            uint crc = Crc32.Update(Crc32.Update(0xFFFFFFFFu, head, 4, 4), data, 0, data.Length) ^ 0xFFFFFFFFu;
            var tail = new byte[4];
            BigEndian(tail, 0, crc);
            stream.Write(tail, 0, 4);
        }

        private static void BigEndian(byte[] target, int at, uint value)
        {
            target[at] = (byte)(value >> 24);
            target[at + 1] = (byte)(value >> 16);
            target[at + 2] = (byte)(value >> 8);
            target[at + 3] = (byte)value;
        }

        private static class Crc32
        {
            private static readonly uint[] Table = MakeTable();

            private static uint[] MakeTable()
            {
                var table = new uint[256];
                for (uint n = 0; n < 256; ++n)
                {
                    uint c = n;
                    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                    table[n] = c;
                }
                return table;
            }

            internal static uint Update(uint crc, byte[] data, int offset, int count)
            {
                for (int i = offset; i < offset + count; ++i) crc = Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
                return crc;
            }
        }
    }
}
