// An 8-bit grey image, and its PNG and PGM files.
using System;
using System.IO;
using System.IO.Compression;
using System.Text;

namespace Vessmar.QuorlynCap
{
    /// <summary>An 8-bit grey image: Width x Height bytes, row by row from the top left,
    /// 0 black to 255 white.</summary>
    public sealed class FingerprintImage
    {
        private readonly int width;
        private readonly int height;
        private readonly byte[] pixels;

        /// <summary>An image over the given pixels (not copied).</summary>
        /// <exception cref="ArgumentNullException">pixels is null.</exception>
        /// <exception cref="ArgumentException">pixels does not hold width x height bytes.</exception>
        public FingerprintImage(int width, int height, byte[] pixels)
        {
            if (pixels == null) throw new ArgumentNullException("pixels");
            if (width < 0 || height < 0 || pixels.LongLength != (long)width * height)
                throw new ArgumentException("an image of " + width + " x " + height + " needs as many bytes", "pixels");
            this.width = width;
            this.height = height;
            this.pixels = pixels;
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

        /// <summary>Writes the image as a grey 8-bit PNG file.</summary>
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

        /// <summary>Writes the image to stream as a grey 8-bit PNG.</summary>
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
