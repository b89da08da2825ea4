// The viewer's page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
//
//   node browser_test.mjs TOOL OUT            the page test; the screenshot is left in OUT
//   node browser_test.mjs TOOL OUT --bench S  also S seconds at 10 images/s: image ready -> drawn
//
// TOOL is the quorlyn-cap binary (its library and plug-ins beside it, as in the build tree).
// Environment: QCAP_CHROMIUM (default /usr/bin/chromium). Exit 0 passed (or skipped: chromium
// cannot start at all, said on a line of its own), 1 failed.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

const [tool, out, mode, benchSeconds] = process.argv.slice(2);
if (!tool || !out) {
  console.error("usage: node browser_test.mjs TOOL OUT [--bench SECONDS]");
  process.exit(1);
}
mkdirSync(out, { recursive: true });
const chromium = process.env.QCAP_CHROMIUM || "/usr/bin/chromium";
const SIM_TOUCH_FRAMES = 0x101, SIM_PAUSE_FRAMES = 0x102;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let viewerProcess, browser, profile, other;
let failures = 0, passed = 0;
const check = (ok, what) => {
  console.log((ok ? "ok    " : "FAIL  ") + what);
  if (ok) passed++;
  else failures++;
  return ok;
};

function startViewer(env = {}) {
  return new Promise((resolve, reject) => {
    viewerProcess = spawn(tool, ["view"], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
    let text = "";
    const timer = setTimeout(() => reject(new Error("no 'Viewer:' line within 30 s")), 30000);
    viewerProcess.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /^Viewer: (http:\/\/\S+)$/m.exec(text);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    viewerProcess.on("exit", (code) => reject(new Error("the viewer ended early with " + code)));
  });
}

function stopViewer() {
  return new Promise((resolve) => {
    if (!viewerProcess || viewerProcess.exitCode !== null) return resolve(viewerProcess && viewerProcess.exitCode);
    const timer = setTimeout(() => viewerProcess.kill("SIGKILL"), 20000);
    viewerProcess.removeAllListeners("exit");
    viewerProcess.on("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    viewerProcess.kill("SIGINT");
  });
}

async function launch() {
  profile = mkdtempSync(join(tmpdir(), "qcap-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile];
  // The sandbox needs an unprivileged user; as root chromium refuses to start with it.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: chromium, headless: true, args, ignoreDefaultArgs: ["--headless=new"],
    protocolTimeout: 60000 });
}

// A hash of the pixels the tile's canvas shows.
const canvasHash = (page, index) => page.$eval(`#tile-${index} canvas.image`, (canvas) => {
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let h = 2166136261;
  for (let i = 0; i < data.length; i += 4) h = Math.imul(h ^ data[i], 16777619) >>> 0;
  return { seq: Number(canvas.dataset.seq || 0), hash: h };
});

// A plain web server on another port of 127.0.0.1, as any local program could run: it records
// what the browser sends it, and serves a page that tries to change the viewer's devices.
function startOtherServer(viewerOrigin, token) {
  const seen = [];
  const evil = `<!DOCTYPE html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="POST" target="sink" action="${viewerOrigin}/api/devices/1/open?token=${token}"></form>
<script>
  document.getElementById("f").submit();
  fetch("${viewerOrigin}/api/devices/0/suspend?token=${token}", { method: "POST", mode: "no-cors" }).catch(() => {});
  fetch("${viewerOrigin}/api/devices/0/parameters/257?token=${token}", { method: "PUT", mode: "no-cors",
    headers: { "Content-Type": "text/plain" }, body: '{"value": 9}' }).catch(() => {});
</script></body></html>`;
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers });
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(evil);
    });
    server.listen(0, "127.0.0.1", () => resolve({ server, seen, origin: "http://127.0.0.1:" + server.address().port }));
  });
}

// The viewer's API from node (no Origin: a script's request), with the token as Bearer.
async function viewerApi(origin, token, path, options) {
  const response = await fetch(origin + path, Object.assign({}, options || {},
    { headers: Object.assign({ Authorization: "Bearer " + token, "Content-Type": "application/json" }, (options || {}).headers || {}) }));
  return { status: response.status, body: await response.json() };
}

// A PGM file of width x height in a new folder; the folder.
function imageFolder(width, height) {
  const folder = mkdtempSync(join(tmpdir(), "qcap-viewer-images-"));
  const header = Buffer.from(`P5\n${width} ${height}\n255\n`);
  writeFileSync(join(folder, "a.pgm"), Buffer.concat([header, Buffer.alloc(width * height, 128)]));
  return folder;
}

// Whether the page fits the viewport's width: nothing wider than the window, no sideways scroll.
const fitsWidth = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  const wide = [...document.querySelectorAll("body *")].filter((n) => n.getBoundingClientRect().right > width + 1)
    .map((n) => n.tagName + (n.className ? "." + n.className : ""));
  return { ok: document.documentElement.scrollWidth <= width && wide.length === 0, width, scroll: document.documentElement.scrollWidth,
    wide: wide.slice(0, 5) };
});

async function main() {
  const url = await startViewer();
  const origin = new URL(url).origin;
  const token = new URLSearchParams(new URL(url).hash.slice(1)).get("token");
  check(/^[0-9a-f]{64}$/.test(token || ""), "the printed address carries the token in its fragment: " + url.replace(/[0-9a-f]{64}/, "TOKEN"));
  try {
    browser = await launch();
  } catch (error) {
    console.log("SKIPPED: the browser test: chromium cannot start (" + chromium + "): " + String(error.message).split("\n")[0]);
    return;
  }
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  const outside = [], apiRequests = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(origin)) outside.push(request.url());
    else if (new URL(request.url()).pathname.startsWith("/api/")) apiRequests.push({ url: request.url(), headers: request.headers() });
  });

  // Loaded with the token in the fragment: the address loses it, the page's memory keeps it.
  await page.goto(url, { waitUntil: "domcontentloaded" });
  check(!page.url().includes("token"), "the token left the address bar after the first load (" + page.url() + ")");
  await page.waitForSelector('#devices tbody tr[data-index="0"]', { timeout: 15000 });
  const rows = await page.$$eval("#devices tbody tr", (trs) => trs.map((tr) => tr.textContent));
  check(rows.some((r) => r.includes("Simulated sensor 256x360")), "the device list shows the simulated sensor: " + rows[0]);

  // Open the simulated sensor from the list.
  await page.click('#devices button.open[data-index="0"]');
  await page.waitForSelector("#tile-0 canvas.image[data-seq]", { timeout: 15000 });
  check(true, "opening device 0 brings its tile with an image");

  // Change a parameter through the tile: every capture a new touch, so every image differs.
  for (const [code, value] of [[SIM_TOUCH_FRAMES, "1"], [SIM_PAUSE_FRAMES, "0"]]) {
    const row = `#tile-0 .params tr[data-code="${code}"]`;
    await page.waitForSelector(row + " input", { timeout: 10000 });
    await page.$eval(row + " input", (input) => { input.value = ""; });
    await page.type(row + " input", value);
    await page.click(row + " button.set");
    await page.waitForFunction((sel, v) => document.querySelector(sel + " td.value")?.textContent === v, { timeout: 10000 }, row, value);
  }
  check(true, "touch frames and pause frames set to 1 and 0 from the page, and read back");

  // The image changes as frames arrive (the stream, not a reload).
  const first = await canvasHash(page, 0);
  let later = first;
  const until = Date.now() + 15000;
  while (Date.now() < until && (later.seq <= first.seq + 1 || later.hash === first.hash)) {
    await new Promise((r) => setTimeout(r, 100));
    later = await canvasHash(page, 0);
  }
  check(later.seq > first.seq + 1 && later.hash !== first.hash,
    `the drawn image changed as frames arrived (image ${first.seq} -> ${later.seq})`);
  const counts = await page.$eval("#tile-0 .counts", (n) => n.textContent);
  check(/images\/s/.test(counts) && /\d+ images/.test(counts), "the tile shows its rate and counts: " + counts);
  const quality = await page.$eval("#tile-0 .coverage", (n) => n.textContent);
  check(/^\d+ %$/.test(quality), "the quality view shows the finger's coverage: " + quality);

  // Suspend and resume.
  await page.click("#tile-0 button.suspend");
  await page.waitForSelector("#tile-0 button.resume", { timeout: 10000 });
  await page.click("#tile-0 button.resume");
  await page.waitForSelector("#tile-0 button.suspend", { timeout: 10000 });
  check(true, "suspend and resume from the tile");

  // Save as PNG: a download of the tool's PNG of the latest image.
  const downloads = join(out, "downloads");
  rmSync(downloads, { recursive: true, force: true });
  mkdirSync(downloads, { recursive: true });
  const cdp = await page.createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.click("#tile-0 button.save");
  let saved = [];
  for (let i = 0; i < 100 && !(saved = readdirSync(downloads).filter((f) => f.endsWith(".png"))).length; i++)
    await new Promise((r) => setTimeout(r, 100));
  if (check(saved.length === 1, "save gave one PNG file: " + saved.join(", "))) {
    const png = readFileSync(join(downloads, saved[0]));
    check(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) &&
      png.readUInt32BE(16) === 256 && png.readUInt32BE(20) === 360, "the saved file is a 256 x 360 PNG");
    const phys = png.indexOf("pHYs");
    check(phys > 0 && png.readUInt32BE(phys + 4) === 19685 && png.readUInt32BE(phys + 8) === 19685 && png[phys + 12] === 1,
      "the saved PNG says 500 ppi (19685 pixels per metre) in pHYs");
  }
  const resolution = await page.$eval("#tile-0 .resolution", (n) => n.textContent);
  check(/500 ppi/.test(resolution) && !/assumed/.test(resolution), "the tile shows the simulated sensor's own 500 ppi: " + resolution);
  // Save record (ISO/IEC 19794-4 chosen), then a series of the next three images as ANSI 381 records.
  const waitFiles = async (suffix, count) => {
    let files = [];
    for (let i = 0; i < 150 && (files = readdirSync(downloads).filter((f) => f.endsWith(suffix))).length < count; i++)
      await new Promise((r) => setTimeout(r, 100));
    return files.sort();
  };
  await page.select("#tile-0 select.record-format", ".fir");
  await page.click("#tile-0 button.save-record");
  const records = await waitFiles(".fir", 1);
  if (check(records.length === 1, "save record gave one .fir file: " + records.join(", "))) {
    const fir = readFileSync(join(downloads, records[0]));
    check(fir.subarray(0, 8).toString("latin1") === "FIR\0" + "010\0" && fir.readUInt16BE(24) === 500 &&
      fir.readUInt16BE(32 + 9) === 256 && fir.readUInt16BE(32 + 11) === 360 && fir.length === 32 + 14 + 256 * 360,
      "the record is an ISO/IEC 19794-4 record of the 256 x 360 image at 500 ppi");
  }
  await page.$eval("#tile-0 input.series-count", (input) => { input.value = "3"; });
  await page.select("#tile-0 select.series-format", ".ansi");
  await page.click("#tile-0 button.save-series");
  const series = await waitFiles(".ansi", 3);
  const numbers = series.map((f) => Number(/-(\d+)\.ansi$/.exec(f)[1])).sort((a, b) => a - b);
  check(series.length === 3 && numbers[2] - numbers[0] === 2 &&
    series.every((f) => readFileSync(join(downloads, f)).length === 36 + 14 + 256 * 360),
    "the series saved the next three images, one after another, as ANSI/INCITS 381 records: " + series.join(", "));
  await page.waitForFunction(() => /series done: 3 of 3/.test(document.querySelector("#tile-0 .message").textContent), { timeout: 10000 });

  // The token went as Authorization: Bearer on every request, never in an address or a cookie.
  check(apiRequests.length > 3 && apiRequests.every((r) => r.headers.authorization === "Bearer " + token &&
    !r.url.includes("token") && !r.headers.cookie), `every API request (${apiRequests.length}) carried the token as Bearer only`);
  check((await browser.cookies()).length === 0, "the viewer set no cookie");

  // Another server on another port of 127.0.0.1, visited in the same browser: it learns no
  // token, and its page changes nothing on the viewer though it knows the token.
  other = await startOtherServer(origin, token);
  const evilPage = await browser.newPage();
  await evilPage.goto(other.origin + "/", { waitUntil: "load" });
  await sleep(1500);
  await evilPage.close();
  check(other.seen.length >= 1 && other.seen.every((r) => !r.headers.cookie && !r.headers.authorization &&
    !String(r.headers.referer || "").includes(token)), "the other port got no cookie, no token and no Referer with it: " +
    JSON.stringify(other.seen.map((r) => Object.keys(r.headers))));
  const afterEvil = await viewerApi(origin, token, "/api/status");
  const states = afterEvil.body.open;
  check(states.length === 1 && states[0].index === 0 && !states[0].suspended,
    "a page of another port opened and suspended nothing (form POST, no-cors fetch): " + JSON.stringify(states.map((s) => s.index)));
  const touch = await viewerApi(origin, token, `/api/devices/0/parameters/${SIM_TOUCH_FRAMES}`);
  check(touch.body.value === 1, "nor did it set a parameter (touch frames " + touch.body.value + ")");

  // Layout: four columns of tiles at 1400 px; at 600 px everything fits, long texts wrap.
  await viewerApi(origin, token, "/api/devices/1/open", { method: "POST" });
  await viewerApi(origin, token, "/api/devices/2/open", { method: "POST" });
  await page.setViewport({ width: 1400, height: 900 });
  await page.waitForSelector("#tile-2 .params tr[data-name='folder'] input", { timeout: 15000 });
  const grid = await page.evaluate(() => {
    const tiles = [...document.querySelectorAll("#tiles .tile")];
    return { columns: getComputedStyle(document.getElementById("tiles")).gridTemplateColumns.split(" ").length,
      row: new Set(tiles.map((t) => Math.round(t.getBoundingClientRect().top))).size, count: tiles.length };
  });
  check(grid.columns >= 4 && grid.count === 3 && grid.row === 1, "at 1400 px the tiles are in a grid of 4 columns, 3 in a row: " + JSON.stringify(grid));
  const wide = await fitsWidth(page);
  check(wide.ok, "at 1400 px the page fits: " + JSON.stringify(wide));
  await page.screenshot({ path: join(out, "viewer-1400.png"), fullPage: true });

  // The stored-images folder set from its tile: the tile says to open the device again for the
  // new size, and the list shows the new folder.
  const folder = imageFolder(40, 30);
  const folderInput = "#tile-2 .params tr[data-name='folder'] input";
  await page.$eval(folderInput, (input) => { input.value = ""; });
  await page.type(folderInput, folder);
  await page.click("#tile-2 .params tr[data-name='folder'] button.set");
  await page.waitForFunction(() => /open it again/.test(document.querySelector("#tile-2 .message").textContent), { timeout: 10000 });
  check(true, "after a new folder the tile says to close and open the device again for its size");
  const tail = folder.slice(-20);
  await page.waitForFunction((t) => document.querySelector('#devices tr[data-index="2"] td.text').textContent.includes(t), { timeout: 10000 }, tail);
  check(true, "the device list shows the new folder");
  // The folder is the device's key: the list still knows it as the one open in the viewer.
  const row2 = await page.$eval('#devices tr[data-index="2"]', (tr) => ({ key: tr.querySelector("td.key").textContent,
    button: tr.querySelector("button").textContent }));
  check(row2.key.endsWith(tail) && row2.button === "Close", "the list shows the new folder as its key, still open: " + JSON.stringify(row2));
  // 1:1 and a zoom of the image: the canvas at its own pixels, or four screen pixels to one.
  await page.select("#tile-0 select.zoom", "4");
  const zoomed = await page.$eval("#tile-0 canvas.image", (c) => c.getBoundingClientRect().width * (window.devicePixelRatio || 1) / c.width);
  check(Math.abs(zoomed - 4) < 0.01, "zoom 4:1 shows four screen pixels for every image pixel (" + zoomed + ")");
  await page.select("#tile-0 select.zoom", "fit");
  const size = await page.$eval("#tile-0 .size", (n) => n.textContent);
  check(/256 x 360/.test(size), "the tile shows the image size: " + size);

  const long = join(folder, "a-folder-name-without-any-space-".repeat(6));
  await page.$eval(folderInput, (input) => { input.value = ""; });
  await page.type(folderInput, long);
  await page.click("#tile-2 .params tr[data-name='folder'] button.set");
  await page.waitForFunction((l) => document.querySelector("#tile-2 .params tr[data-name='folder'] td.value").textContent === l,
    { timeout: 10000 }, long);
  await page.setViewport({ width: 600, height: 900 });
  await sleep(300);
  const narrow = await fitsWidth(page);
  check(narrow.ok, "at 600 px the page fits, the long folder text wraps: " + JSON.stringify(narrow));
  await page.screenshot({ path: join(out, "viewer-600.png"), fullPage: true });
  rmSync(folder, { recursive: true, force: true });
  await page.setViewport({ width: 1280, height: 900 });

  // A refusal names the parameter and its range.
  const refused = await viewerApi(origin, token, `/api/devices/0/parameters/${SIM_TOUCH_FRAMES}`, { method: "PUT", body: '{"value": 0}' });
  check(refused.status === 400 && /touch-frames/.test(refused.body.error) && /1 to \d+/.test(refused.body.error),
    "a refusal names the parameter and its range: " + refused.body.error);

  if (mode === "--bench") {
    const seconds = Number(benchSeconds || 10);
    await page.evaluate(() => { window.viewer.latencies.length = 0; });
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const latencies = await page.evaluate(() => window.viewer.latencies.slice());
    latencies.sort((a, b) => a - b);
    const median = latencies.length ? latencies[Math.floor(latencies.length / 2)] : NaN;
    const result = { frames: latencies.length, seconds, rate: latencies.length / seconds, medianMs: median,
      p90Ms: latencies[Math.floor(latencies.length * 0.9)] };
    writeFileSync(join(out, "latency.json"), JSON.stringify(result) + "\n");
    console.log("bench: " + JSON.stringify(result));
  }

  await page.screenshot({ path: join(out, "viewer.png"), fullPage: true });
  console.log("screenshot: " + join(out, "viewer.png"));
  check(pageErrors.length === 0, "no script errors on the page" + (pageErrors.length ? ": " + pageErrors.join("; ") : ""));
  check(outside.length === 0, "the page fetched nothing from outside the viewer" + (outside.length ? ": " + outside.join(", ") : ""));
  await page.close();
  await hotplug();
}

// Readers plugged in and pulled out through the simulated devices' file, in a viewer of its own:
// the list follows without a reload, and the tile of the reader pulled out says so.
async function hotplug() {
  const folder = mkdtempSync(join(tmpdir(), "qcap-hotplug-"));
  const file = join(folder, "devices");
  const plug = (...lines) => {   // replaced whole: the plug-in never reads half of it
    writeFileSync(file + ".next", lines.map((line) => line + "\n").join(""));
    renameSync(file + ".next", file);
  };
  try {
    plug("256x360 sim-a");
    const exit = await stopViewer();
    check(exit === 0, "the first viewer ended with 0 at SIGINT (" + exit + ")");
    const url = await startViewer({ QUORLYNCAP_SIMULATED: file });
    const page = await browser.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.goto(url.replace("/#", "/?device=0#"), { waitUntil: "domcontentloaded" });
    await page.waitForSelector("#tile-0 canvas.image[data-seq]", { timeout: 15000 });
    plug("256x360 sim-a", "640x480 sim-b");
    await page.waitForFunction(() => [...document.querySelectorAll("#devices td.key")].some((td) => td.textContent === "sim-b"),
      { timeout: 15000 });
    check(true, "a reader plugged in shows in the list without a reload");
    check(await page.$eval("#tile-0 .gone", (span) => span.hidden), "the open reader's tile does not say unplugged");
    plug("640x480 sim-b");
    await page.waitForFunction(() => { const s = document.querySelector("#tile-0 .gone"); return s && !s.hidden; }, { timeout: 15000 });
    const tile = await page.$eval("#tile-0", (t) => ({ text: t.querySelector(".gone").textContent, dimmed: t.classList.contains("unplugged") }));
    check(tile.text === "unplugged" && tile.dimmed, "the tile of the reader pulled out says so: " + JSON.stringify(tile));
    await page.waitForFunction(() => ![...document.querySelectorAll("#devices td.key")].some((td) => td.textContent === "sim-a"),
      { timeout: 15000 });
    const row = await page.$eval('#devices tbody tr[data-index="0"]', (tr) => ({ key: tr.querySelector("td.key").textContent,
      button: tr.querySelector("button").textContent }));
    check(row.key === "sim-b" && row.button === "Open", "the list drops it; the reader now at its index is not shown open: " +
      JSON.stringify(row));
    check(pageErrors.length === 0, "no script errors on the page while readers come and go" + (pageErrors.length ? ": " + pageErrors.join("; ") : ""));
    await page.close();
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

let code = 0;
try {
  await main();
} catch (error) {
  console.log("FAIL  " + (error.stack || error));
  failures++;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (other) other.server.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  const exit = await stopViewer();
  if (viewerProcess) check(exit === 0, "the viewer ended with 0 at SIGINT (" + exit + ")");
}
console.log(`${passed} passed, ${failures} failed`);
code = failures ? 1 : 0;
process.exit(code);
