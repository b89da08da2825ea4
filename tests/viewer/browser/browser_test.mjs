// The viewer's page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
//
//   node browser_test.mjs TOOL OUT            the page test; the screenshot is left in OUT
//   node browser_test.mjs TOOL OUT --bench S  also S seconds at 10 images/s: image ready -> drawn
//
// TOOL is the quorlyn-cap binary (its library and plug-ins beside it, as in the build tree).
// Environment: QCAP_CHROMIUM (default /usr/bin/chromium). Exit 0 passed (or skipped: chromium
// cannot start at all, said on a line of its own), 1 failed.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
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

let viewerProcess, browser, profile;
let failures = 0, passed = 0;
const check = (ok, what) => {
  console.log((ok ? "ok    " : "FAIL  ") + what);
  if (ok) passed++;
  else failures++;
  return ok;
};

function startViewer() {
  return new Promise((resolve, reject) => {
    viewerProcess = spawn(tool, ["view"], { stdio: ["ignore", "pipe", "inherit"] });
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

async function main() {
  const url = await startViewer();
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
  const outside = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(new URL(url).origin)) outside.push(request.url());
  });

  // Loaded with the token: the address loses it, the cookie carries it.
  await page.goto(url, { waitUntil: "domcontentloaded" });
  check(!page.url().includes("token="), "the token left the address bar after the first load (" + page.url() + ")");
  await page.waitForSelector('#devices tbody tr[data-index="0"]', { timeout: 15000 });
  const rows = await page.$$eval("#devices tbody tr", (trs) => trs.map((tr) => tr.textContent));
  check(rows.some((r) => r.includes("Simulated sensor 256x360")), "the device list shows the simulated sensor: " + rows[0]);
  const cookies = await browser.cookies();
  check(cookies.some((c) => c.name.startsWith("qcap_viewer_") && c.httpOnly && c.sameSite === "Strict"),
    "the token cookie is HttpOnly and SameSite=Strict");
  check(await page.evaluate(() => document.cookie === ""), "the page's script cannot read the token cookie");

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
  await page.click("#tile-0 a.save");
  let saved = [];
  for (let i = 0; i < 100 && !(saved = readdirSync(downloads).filter((f) => f.endsWith(".png"))).length; i++)
    await new Promise((r) => setTimeout(r, 100));
  if (check(saved.length === 1, "save gave one PNG file: " + saved.join(", "))) {
    const png = readFileSync(join(downloads, saved[0]));
    check(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) &&
      png.readUInt32BE(16) === 256 && png.readUInt32BE(20) === 360, "the saved file is a 256 x 360 PNG");
  }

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
}

let code = 0;
try {
  await main();
} catch (error) {
  console.log("FAIL  " + (error.stack || error));
  failures++;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (profile) rmSync(profile, { recursive: true, force: true });
  const exit = await stopViewer();
  if (viewerProcess) check(exit === 0, "the viewer ended with 0 at SIGINT (" + exit + ")");
}
console.log(`${passed} passed, ${failures} failed`);
code = failures ? 1 : 0;
process.exit(code);
