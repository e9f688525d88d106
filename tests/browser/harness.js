'use strict';
// What the browser tests share: checks and waits, free loopback ports, the
// real server in a run directory of its own, and Debian's chromium with a
// fresh profile.
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const { spawn } = require('child_process');

const CHROMIUM = '/usr/bin/chromium';
const SKIP = 77;

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

// Ends the test as skipped when the system chromium is missing; else
// playwright's chromium driver.
function chromiumOrSkip() {
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`SKIP: ${CHROMIUM} is missing (install the Debian package chromium)`);
    process.exit(SKIP);
  }
  return require('playwright-core').chromium;
}

const results = { failures: 0 };
function check(cond, what) {
  if (cond) {
    console.log(`ok - ${what}`);
  } else {
    results.failures++;
    console.log(`FAIL - ${what}`);
  }
}

// Polls `probe` until it gives a true value, for at most `limitMs`.
async function waitFor(what, probe, limitMs = 15000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the first match of `pattern` in what `stream` writes, or
// rejects when the child ends or `limitMs` passes first; `log` gets it all.
function waitForOutput(child, stream, pattern, limitMs, what, log) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`no ${what} in ${limitMs} ms\n${log()}`)), limitMs);
    stream.on('data', (d) => {
      buf += d;
      const m = buf.match(pattern);
      if (m) { clearTimeout(timer); resolve(m); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${what}: the process ended (${code})\n${log()}`)); });
  });
}

// Stops a child with `signal`, killing it after 15 s; then runs `after`.
function stopChild(child, signal, after = () => {}) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) { after(); resolve(); return; }
    const hard = setTimeout(() => child.kill('SIGKILL'), 15000);
    child.once('exit', () => { clearTimeout(hard); after(); resolve(); });
    child.kill(signal);
  });
}

// The server with a run directory of its own and the loopback environment
// of scripts/loopback-env.sh; resolves once its banner names the port.
async function startServer(serverBin) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'browser-run-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  const trackers = path.join(dir, 'trackers.txt');
  fs.writeFileSync(trackers, '# no trackers: loopback swarms only\n');
  const env = Object.assign({}, process.env, {
    ENGINE_DHT: '0', CORVANTA_UPNP: '0', DIRECT_TLS_COORDINATOR_URL: 'off', HOST: '127.0.0.1',
    ENGINE_PEER_LISTEN: '127.0.0.1', CORVANTA_BEACON_URL: '', CORVANTA_PAIR_URL: '', CORVANTA_INDEXER_URL: '',
    ENGINE_TRACKERS_FILE: trackers, DATA_DIR: data, CORVANTA_RUN_DIR: dir,
    PORT: String(await freePort()), ENGINE_PEER_PORT: String(await freePort())
  });
  delete env.CORVANTA_USER;
  delete env.CORVANTA_PASS;
  const child = spawn(serverBin, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  child.stdout.on('data', (d) => { log += d; });
  const m = await waitForOutput(child, child.stdout, /\[corvanta [^\]]*\] port=:(\d+)/, 60000,
    'banner from the server', () => log);
  return {
    base: `http://127.0.0.1:${m[1]}`,
    pid: child.pid,
    data,
    log: () => log,
    stop: () => stopChild(child, 'SIGINT', () => fs.rmSync(dir, { recursive: true, force: true }))
  };
}

// A JSON call to the server; throws on a status other than 2xx.
async function api(base, method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + route, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

// Each page gets a browser of its own with a fresh profile directory.
const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
async function freshBrowser(chromium, options = {}, extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'browser-chromium-'));
  const context = await chromium.launchPersistentContext(profile, Object.assign({
    executablePath: CHROMIUM, args: BROWSER_ARGS.concat(extraArgs), ignoreDefaultArgs: ['--headless=new']
  }, options));
  const close = context.close.bind(context);
  context.close = async () => { await close(); fs.rmSync(profile, { recursive: true, force: true }); };
  return context;
}

// Errors, page errors and dialogs of one page.
function watch(page) {
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  return problems;
}

// Prints the summary and ends the process with the tests' status.
function finish() {
  console.log(results.failures ? `${results.failures} check(s) failed` : 'all checks passed');
  process.exit(results.failures ? 1 : 0);
}

function fail(e) {
  results.failures++;
  console.log(`FAIL - ${e.stack || e}`);
}

module.exports = {
  arg, chromiumOrSkip, check, waitFor, freePort, waitForOutput, stopChild, startServer, api, freshBrowser,
  watch, finish, fail
};
