// Loads trace-event files into two real viewers in headless Chromium and fails
// when either complains:
//
//   speedscope        the page imports the file through its #profileURL=
//                     parameter; every warning or error it logs counts.
//   DevTools          the Performance panel's trace engine, as bundled with
//                     Chromium, parses the file; every warning or error it logs
//                     counts, and so does every track where it nests a sample
//                     inside another instead of drawing it after it (samples of
//                     one tile follow each other, so none should nest).
//
//   node load_trace.mjs CHROMIUM SPEEDSCOPE_DIR TRACE.json...
//
// SPEEDSCOPE_DIR is the speedscope package's dist/release directory. Messages
// that Chromium itself logs against a page (software WebGL notes, as there is
// no GPU) are counted apart and do not fail the run: they say nothing about
// the trace. Exit status: 0 when every trace loaded cleanly in both, 1 otherwise.
import { createServer } from 'node:http';
import { access, readFile } from 'node:fs/promises';
import { basename, extname, join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';

const [chromium, viewerDir, ...traces] = process.argv.slice(2);
if (!chromium || !viewerDir || traces.length === 0) {
  console.error('usage: node load_trace.mjs CHROMIUM SPEEDSCOPE_DIR TRACE.json...');
  process.exit(2);
}
for (const trace of traces) {
  try {
    await access(trace);
  } catch (error) {
    console.error(`cannot read ${trace}: ${error.message}`);
    process.exit(2);
  }
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
                '.wasm': 'application/wasm', '.woff2': 'font/woff2', '.png': 'image/png', '.ico': 'image/x-icon' };
const LOAD_TIMEOUT_MS = 300_000;
const SHOWN = 5;

// /viewer/... is speedscope, /trace/N is the Nth trace.
const server = createServer(async (request, response) => {
  try {
    const url = new URL(request.url, 'http://127.0.0.1');
    const file = url.pathname.startsWith('/trace/')
        ? resolve(traces[Number(url.pathname.slice('/trace/'.length))])
        : join(viewerDir, url.pathname.replace(/^\/viewer\/?/, '') || 'index.html');
    const body = await readFile(file);
    response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    response.end(body);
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
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--remote-debugging-port=0'],
});
const devtools = `http://${new URL(browser.wsEndpoint()).host}/devtools/trace_app.html`;
console.log(`viewers: speedscope and the DevTools trace engine of ${await browser.version()}`);

// A page whose warnings and errors are sorted into the viewer's (from its
// scripts) and the browser's own.
async function watchedPage() {
  const page = await browser.newPage();
  const log = { complaints: [], browserNotes: [] };
  page.on('console', (message) => {
    if (!['warn', 'warning', 'error'].includes(message.type())) return;
    const text = `${message.type()}: ${message.text()}`;
    (message.location().url?.endsWith('.js') ? log.complaints : log.browserNotes).push(text);
  });
  page.on('pageerror', (error) => log.complaints.push(`page error: ${error.message}`));
  return { page, log };
}

async function loadInSpeedscope(trace, index) {
  const { page, log } = await watchedPage();
  const profileUrl = encodeURIComponent(`${origin}/trace/${index}`);
  await page.goto(`${origin}/viewer/index.html#profileURL=${profileUrl}&title=${encodeURIComponent(basename(trace))}`);
  // speedscope names the page after the profile once it has imported it.
  try {
    await page.waitForFunction(() => document.title !== 'speedscope' && document.title.endsWith('speedscope'),
                               { timeout: LOAD_TIMEOUT_MS, polling: 200 });
  } catch {
    log.complaints.push(`not loaded within ${LOAD_TIMEOUT_MS / 1000} s`);
  }
  const threads = await page.evaluate(() => document.body.innerText.match(/\d+\s*\/\s*(\d+)/)?.[1] ?? '?');
  await page.close();
  return { ...log, summary: `${threads} threads` };
}

async function loadInDevTools(trace) {
  const { page, log } = await watchedPage();
  await page.goto(devtools);
  const text = await readFile(trace, 'utf8');
  const found = await page.evaluate(async (json) => {
    const Trace = await import('/devtools/models/trace/trace.js');
    const model = Trace.TraceModel.Model.createWithAllHandlers();
    await model.parse(JSON.parse(json).traceEvents, { metadata: {}, isFreshRecording: false });
    const parsed = model.parsedTrace(0);
    const data = parsed.data ?? parsed;
    const result = { tracks: 0, samples: 0, nestingTracks: [], engineWarnings: [] };
    for (const process of data.Renderer.processes.values()) {
      for (const [tid, thread] of process.threads) {
        result.tracks += 1;
        result.samples += thread.entries.length;
        if ((thread.tree?.roots?.size ?? 0) !== thread.entries.length) result.nestingTracks.push(tid);
      }
    }
    for (const [warning, events] of data.Warnings?.perWarning ?? []) {
      result.engineWarnings.push(`${warning} (${events.length} events)`);
    }
    return result;
  }, text);
  await page.close();
  if (found.nestingTracks.length > 0) {
    log.complaints.push(`${found.nestingTracks.length} tracks nest a sample inside another ` +
                        `(thread ids ${found.nestingTracks.slice(0, SHOWN).join(', ')}...)`);
  }
  for (const warning of found.engineWarnings) log.complaints.push(`trace engine warning: ${warning}`);
  return { ...log, summary: `${found.tracks} tracks, ${found.samples} samples` };
}

let failed = false;
for (const [index, trace] of traces.entries()) {
  for (const [viewer, load] of [['speedscope', () => loadInSpeedscope(trace, index)],
                                ['DevTools', () => loadInDevTools(trace)]]) {
    const started = Date.now();
    const { complaints, browserNotes, summary } = await load();
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    console.log(`${trace} in ${viewer}: ${summary} in ${seconds} s, ${complaints.length} complaints ` +
                `(${browserNotes.length} browser notes)`);
    for (const complaint of complaints.slice(0, SHOWN)) console.log(`  ${complaint}`);
    if (complaints.length > SHOWN) console.log(`  ... and ${complaints.length - SHOWN} more`);
    failed ||= complaints.length > 0;
  }
}
await browser.close();
server.close();
process.exit(failed ? 1 : 0);
