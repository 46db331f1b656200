// Opens trace files in real viewers in headless Chromium, the way a person
// does, and reports what each shows:
//
//   Performance panel  Chromium's own DevTools, its "Load trace…" button (once
//                      "Load profile…") and the file chooser: loaded or not,
//                      how narrow a window zooming in (the panel's W key)
//                      reaches, in trace microseconds and in cycles, and how
//                      wide the shortest sample is there; how many tiles have
//                      their first sample inside the panel's range; and a
//                      screenshot at full zoom on one tile.
//   speedscope page    speedscope's page importing the file (#profileURL=):
//                      loaded or not, its threads, and its frames, counted in
//                      the file its Export button saves.
//   npx speedscope     the command line's way: `npx speedscope FILE` writes the
//                      file into a script for the page; loaded, or its refusal.
//
//   node load_trace.mjs CHROMIUM SPEEDSCOPE_PACKAGE_DIR SCREENSHOT_DIR TRACE.json...
//
// A trace may be a Chrome trace or a file in speedscope's format (which the
// Performance panel does not read). Warnings and errors that speedscope's
// scripts log count as complaints. Exit status: 0 when every trace loaded in
// every viewer meant for it, with its first samples in view, and speedscope
// did not complain; 1 otherwise.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, open, readdir, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, extname, join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';

const [chromium, speedscopePackage, screenshotDir, ...traces] = process.argv.slice(2);
if (!chromium || !speedscopePackage || !screenshotDir || traces.length === 0) {
  console.error('usage: node load_trace.mjs CHROMIUM SPEEDSCOPE_PACKAGE_DIR SCREENSHOT_DIR TRACE.json...');
  process.exit(2);
}
const viewerDir = join(speedscopePackage, 'dist', 'release');
const LOAD_TIMEOUT_MS = 300_000;
const ZOOM_PRESSES = 60;
const SHOWN = 5;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
                '.wasm': 'application/wasm', '.woff2': 'font/woff2', '.png': 'image/png', '.ico': 'image/x-icon' };
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// What the file says about itself, read without holding it whole (a trace may
// be larger than the longest string): its format, time base, clock, and for a
// Chrome trace each tile's first start and the shortest sample.
async function factsOf(trace) {
  const size = (await stat(trace)).size;
  const file = await open(trace);
  const head = Buffer.alloc(Math.min(size, 4096));
  await file.read(head, 0, head.length, 0);
  const tail = Buffer.alloc(Math.min(size, 4096));
  await file.read(tail, 0, tail.length, size - tail.length);
  const speedscope = head.toString().includes('speedscope.app/file-format-schema');
  const clock = Number(/"clock_hz":(\d+)/.exec(tail.toString())?.[1] ?? 0);
  const base = /"time_base":"(\w+)"/.exec(tail.toString())?.[1] ?? 'real';
  const facts = { size, speedscope, base, cyclesPerTraceMicrosecond: base === 'cycles' || clock === 0 ? 1 : clock / 1e6,
                  firstStart: new Map(), shortest: Infinity };
  if (!speedscope) {
    const event = /"ph":"X","pid":\d+,"tid":(\d+),.*?"ts":([\d.]+),"dur":([\d.]+)/;
    let rest = '';
    for await (const chunk of file.createReadStream({ encoding: 'utf8', start: 0 })) {
      const lines = (rest + chunk).split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const found = event.exec(line);
        if (!found) continue;
        const [tid, ts, dur] = [found[1], Number(found[2]), Number(found[3])];
        if (!facts.firstStart.has(tid) || ts < facts.firstStart.get(tid)) facts.firstStart.set(tid, ts);
        if (dur > 0) facts.shortest = Math.min(facts.shortest, dur);
      }
    }
  }
  await file.close();
  return facts;
}

// /viewer/... is speedscope, /trace/N is the Nth trace.
const server = createServer(async (request, response) => {
  try {
    const url = new URL(request.url, 'http://127.0.0.1');
    const file = url.pathname.startsWith('/trace/')
        ? resolve(traces[Number(url.pathname.slice('/trace/'.length))])
        : join(viewerDir, url.pathname.replace(/^\/viewer\/?/, '') || 'index.html');
    response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    (await open(file)).createReadStream().pipe(response);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;

// A debugging port (0: Chromium picks one) also serves the bundled DevTools front end.
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  userDataDir: process.env.ZELK_VIEWER_PROFILE_DIR,
  defaultViewport: { width: 1600, height: 1000 },
  protocolTimeout: LOAD_TIMEOUT_MS * 2,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--remote-debugging-port=0', '--allow-file-access-from-files'],
});
const host = new URL(browser.wsEndpoint()).host;
console.log(`viewers: the Performance panel of ${await browser.version()}, speedscope ` +
            JSON.parse(await readFile(join(speedscopePackage, 'package.json'), 'utf8')).version);

async function inPerformancePanel(trace, facts) {
  const inspected = await browser.newPage();
  const page = await browser.newPage();
  const result = { loaded: false };
  try {
    await page.goto(`http://${host}/devtools/devtools_app.html?ws=${host}/devtools/page/${inspected.target()._targetId}` +
                    '&panel=timeline');
    const button = page.locator('::-p-aria(Load trace…), ::-p-aria(Load profile…)').setTimeout(60_000);
    await button.wait();
    const started = Date.now();
    const [chooser] = await Promise.all([page.waitForFileChooser(), button.click()]);
    await chooser.accept([resolve(trace)]);
    // Loaded once the panel has the trace's range; a trace it cannot open
    // leaves the landing page, and nothing else, on screen.
    const bounds = () => page.evaluate(async () => {
      const { TraceBounds } = await import('/devtools/services/trace_bounds/trace_bounds.js');
      const state = TraceBounds.BoundsManager.instance().state();
      return state ? { min: state.micro.entireTraceBounds.min, window: state.micro.timelineTraceWindow.range } : null;
    });
    let range = null;
    while (!(range = await bounds()) && Date.now() - started < LOAD_TIMEOUT_MS) await sleep(500);
    result.seconds = (Date.now() - started) / 1000;
    if (!range) return result;
    result.loaded = true;
    await sleep(1500);  // the first paint

    // Tiles whose first sample starts before the panel's range are out of view.
    result.tiles = facts.firstStart.size;
    result.firstInView = [...facts.firstStart.values()].filter((ts) => ts >= range.min).length;

    // Zoom in on the tiles' start as a person does: open the card's
    // group, point at the left of the chart and press W until it stops.
    const canvases = await page.$$('pierce/canvas');
    let chart = null;
    for (const canvas of canvases) {
      const box = await canvas.boundingBox();
      if (box && box.height > 300 && (!chart || box.width * box.height > chart.width * chart.height)) chart = box;
    }
    // Focus the chart, then open the "T880 card" group: a click on its header
    // selects it, the right arrow expands it.
    await page.mouse.click(chart.x + chart.width / 2, chart.y + chart.height - 20, { delay: 100 });
    await sleep(300);
    await page.mouse.click(chart.x + 60, chart.y + 24, { delay: 100 });
    await sleep(300);
    await page.keyboard.press('ArrowRight');
    await sleep(300);
    // A tile's track, the next group down, opened the same way.
    await page.keyboard.press('ArrowDown');
    await sleep(300);
    await page.keyboard.press('ArrowRight');
    await sleep(500);
    // W keeps the time under the pointer in place; A pans to the start.
    await page.mouse.move(chart.x + 2, chart.y + 200);
    for (let i = 0; i < ZOOM_PRESSES; ++i) {
      await page.keyboard.press('w');
      await sleep(40);
    }
    for (let i = 0; i < ZOOM_PRESSES / 3; ++i) {
      await page.keyboard.press('a');
      await sleep(40);
    }
    await sleep(1500);
    const zoomed = await bounds();
    result.window = zoomed.window;
    result.chartWidth = chart.width;
    result.screenshot = join(screenshotDir, `${basename(trace, '.json')}-panel-zoomed.png`);
    await page.screenshot({ path: result.screenshot });
    return result;
  } finally {
    await page.close();
    await inspected.close();
  }
}

// speedscope's page with a profile, through `url`, until it has imported it
// (it names the page after the profile), with its threads and, through its
// Export button, its frames.
async function inSpeedscope(url) {
  const page = await browser.newPage();
  const result = { loaded: false, complaints: [] };
  page.on('console', (message) => {
    // Chromium's own notes on a machine without a GPU say nothing about the trace.
    if (/WebGL|GL Driver Message/.test(message.text())) return;
    if (['warn', 'warning', 'error'].includes(message.type()) && message.location().url?.endsWith('.js')) {
      result.complaints.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => result.complaints.push(`page error: ${error.message}`));
  page.on('dialog', async (dialog) => {
    result.refusal = dialog.message();
    await dialog.dismiss();
  });
  const downloads = await mkdtemp(join(tmpdir(), 'zelk-speedscope-export-'));
  try {
    const session = await page.createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    const started = Date.now();
    await page.goto(url);
    try {
      await page.waitForFunction(() => document.title !== 'speedscope' && document.title.endsWith('speedscope'),
                                 { timeout: LOAD_TIMEOUT_MS, polling: 500 });
    } catch {
      return result;
    }
    result.loaded = true;
    result.seconds = (Date.now() - started) / 1000;
    result.threads = await page.evaluate(() => document.body.innerText.match(/\(\d+\s*\/\s*(\d+)\)/)?.[1] ?? '1');
    await page.locator('::-p-text(Export)').click();
    for (let waited = 0; waited < 60_000; waited += 250) {
      const saved = (await readdir(downloads)).filter((name) => name.endsWith('.json'));
      if (saved.length > 0) {
        await sleep(250);
        // The export holds each profile's frames apart: count them by name.
        const { frames } = JSON.parse(await readFile(join(downloads, saved[0]), 'utf8')).shared;
        result.frames = new Set(frames.map((frame) => frame.name)).size;
        break;
      }
      await sleep(250);
    }
    return result;
  } finally {
    await page.close();
    await rm(downloads, { recursive: true, force: true });
  }
}

// `npx speedscope TRACE` prints the page it would open in a browser; that
// page is opened here instead. The script it writes is removed afterwards.
async function throughNpxSpeedscope(trace) {
  const child = spawn('npx', ['--no-install', 'speedscope', resolve(trace)],
                      { cwd: resolve(speedscopePackage, '..', '..'), env: { ...process.env, BROWSER: 'true' },
                        stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  const opened = await new Promise((done) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /Opening (\S+) in your default browser/.exec(out);
      if (found) done(found[1]);
    });
    child.stderr.on('data', (chunk) => { out += chunk; });
    child.on('exit', () => done(null));
  });
  try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
  if (!opened) return { loaded: false, complaints: [`npx speedscope: ${out.trim().split('\n').pop()}`] };
  const result = await inSpeedscope(opened);
  const script = /localProfilePath=(.*)$/.exec(opened)?.[1];
  if (script) await rm(decodeURIComponent(script), { force: true });
  return result;
}

const cycles = (traceMicroseconds, facts) => Math.round(traceMicroseconds * facts.cyclesPerTraceMicrosecond);
let failed = false;
for (const [index, trace] of traces.entries()) {
  const facts = await factsOf(trace);
  console.log(`${trace}: ${(facts.size / 2 ** 20).toFixed(1)} MiB, ` +
              (facts.speedscope ? "speedscope's format" : `time base ${facts.base}`));
  if (!facts.speedscope) {
    const panel = await inPerformancePanel(trace, facts);
    if (!panel.loaded) {
      console.log(`  Performance panel: not loaded (landing page after ${panel.seconds?.toFixed(0)} s)`);
      failed = true;
    } else {
      const shortestPx = facts.shortest / panel.window * panel.chartWidth;
      console.log(`  Performance panel: loaded in ${panel.seconds.toFixed(1)} s; narrowest window ` +
                  `${panel.window.toFixed(0)} trace-us = ${cycles(panel.window, facts)} cycles, where the shortest ` +
                  `sample (${cycles(facts.shortest, facts)} cycles) is ${shortestPx.toFixed(1)} px of ` +
                  `${panel.chartWidth.toFixed(0)}; first samples in view: ${panel.firstInView}/${panel.tiles} tiles; ` +
                  `screenshot ${panel.screenshot}`);
      failed ||= panel.firstInView < panel.tiles;
    }
  }
  for (const [viewer, load] of [
    ['speedscope page', () => inSpeedscope(`${origin}/viewer/index.html#profileURL=` +
                                           `${encodeURIComponent(`${origin}/trace/${index}`)}&title=${basename(trace)}`)],
    ['npx speedscope', () => throughNpxSpeedscope(trace)]]) {
    const shown = await load();
    if (shown.loaded) {
      console.log(`  ${viewer}: loaded in ${shown.seconds.toFixed(1)} s, ${shown.threads} threads, ` +
                  `${shown.frames ?? '?'} frames, ${shown.complaints.length} complaints`);
    } else {
      console.log(`  ${viewer}: not loaded${shown.refusal ? `: "${shown.refusal}"` : ''}`);
    }
    for (const complaint of shown.complaints.slice(0, SHOWN)) console.log(`    ${complaint}`);
    if (shown.complaints.length > SHOWN) console.log(`    ... and ${shown.complaints.length - SHOWN} more`);
    failed ||= !shown.loaded || shown.complaints.length > 0;
  }
}
await browser.close();
server.close();
process.exit(failed ? 1 : 0);
