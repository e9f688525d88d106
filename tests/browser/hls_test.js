'use strict';
// hls.js in Debian's chromium plays a torrent's H.264/AAC file through the
// real server's "/gst/{hash}/master.m3u8": playback passes 10 s, a seek to
// 70 % plays on from there, and hls.js raises no fatal error. The swarm is
// the cv_seeder program on loopback; the page and hls.js itself come from a
// loopback server of this test, an origin other than the server's (the HLS
// routes answer with CORS headers).
// Usage: node hls_test.js --server <corvanta binary> --seeder <cv_seeder binary>
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn } = require('child_process');
const {
  arg, chromiumOrSkip, check, waitFor, waitForOutput, stopChild, startServer, api, freshBrowser, watch, finish, fail
} = require('./harness');

const chromium = chromiumOrSkip();

const CLIP_SECONDS = 90;
const HLS_JS = require.resolve('hls.js/dist/hls.min.js');

function ffmpegPath() {
  const dir = process.env.CORVANTA_TEST_FFMPEG_DIR;
  return dir ? path.join(dir, 'ffmpeg') : 'ffmpeg';
}

// An H.264/AAC MP4: testsrc pictures with a key frame every second and a tone.
function makeClip(out) {
  const args = ['-nostdin', '-hide_banner', '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=320x240:rate=25:duration=${CLIP_SECONDS}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${CLIP_SECONDS}`,
    '-map', '0:v', '-map', '1:a', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-g', '25', '-c:a', 'aac', '-b:a', '64k', '-shortest', out];
  return new Promise((resolve, reject) => {
    const child = spawn(ffmpegPath(), args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.once('error', reject);
    child.once('exit', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(); else reject(new Error(`ffmpeg made no clip (${code}): ${err}`));
    });
  });
}

// cv_seeder seeding `file` on loopback; its report names the torrent.
async function startSeeder(seederBin, file) {
  const child = spawn(seederBin, ['--listen', '127.0.0.1', file], { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  child.stdout.on('data', (d) => { log += d; });
  const m = await waitForOutput(child, child.stdout, /^(\{.*\})\s*$/m, 120000, 'report from cv_seeder', () => log);
  return { torrent: JSON.parse(m[1]).torrents[0], stop: () => stopChild(child, 'SIGTERM') };
}

// The player page: hls.js on a muted video, every hls.js error and every
// loaded fragment kept in window.player for the test to read. The forward
// buffer is kept short: small test segments would otherwise all be loaded
// before the seek, and the seek would never reach the server.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>hls.js player</title></head>
<body>
<video id="video" muted playsinline width="320" height="240"></video>
<script src="/hls.js"></script>
<script>
'use strict';
const video = document.getElementById('video');
const player = window.player = { supported: Hls.isSupported(), fatal: [], errors: [], levels: 0, fragments: [], times: [] };
const hls = new Hls({ maxBufferLength: 8, maxMaxBufferLength: 16 });
hls.on(Hls.Events.ERROR, (event, data) => {
  const code = data.response && data.response.code ? ' ' + data.response.code : '';
  (data.fatal ? player.fatal : player.errors).push(data.type + '/' + data.details + code);
});
hls.on(Hls.Events.MANIFEST_PARSED, (event, data) => {
  player.levels = data.levels.length;
  video.play().catch((e) => player.fatal.push('play: ' + e));
});
hls.on(Hls.Events.FRAG_LOADED, (event, data) => {
  if (data.frag.type === 'main' && data.frag.sn !== 'initSegment')
    player.fragments.push({ sn: data.frag.sn, start: data.frag.start, duration: data.frag.duration });
});
video.addEventListener('timeupdate', () => player.times.push(video.currentTime));
hls.loadSource(new URLSearchParams(location.search).get('src'));
hls.attachMedia(video);
</script>
</body></html>
`;

// The test's own loopback server: the page and hls.js from node_modules.
function startPageServer() {
  const server = http.createServer((req, res) => {
    const route = new URL(req.url, 'http://127.0.0.1').pathname;
    if (route === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(PAGE);
    } else if (route === '/favicon.ico') {
      res.writeHead(204);
      res.end();
    } else if (route === '/hls.js') {
      res.writeHead(200, { 'Content-Type': 'application/javascript; charset=utf-8' });
      fs.createReadStream(HLS_JS).pipe(res);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      base: `http://127.0.0.1:${server.address().port}`,
      stop: () => new Promise((r) => server.close(r))
    }));
  });
}

// The player's state; a fatal hls.js error ends any wait at once.
async function state(page) {
  const s = await page.evaluate(() => {
    const v = document.getElementById('video');
    const played = [];
    for (let i = 0; i < v.played.length; i++) played.push([v.played.start(i), v.played.end(i)]);
    return Object.assign({}, window.player, {
      currentTime: v.currentTime, duration: v.duration, paused: v.paused, seeking: v.seeking,
      error: v.error ? v.error.code + ' ' + v.error.message : null, width: v.videoWidth, played
    });
  });
  if (s.fatal.length || s.error) throw new Error(`the player failed: ${JSON.stringify(s.fatal)} ${s.error}`);
  return s;
}

async function play(page, masterUrl, pageBase) {
  await page.goto(`${pageBase}/?src=${encodeURIComponent(masterUrl)}`);
  const first = await state(page);
  check(first.supported, 'hls.js finds Media Source Extensions in this chromium');
  check(await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E,mp4a.40.2"')),
    'this chromium plays H.264/AAC in MSE');

  const started = await waitFor('playback past 10 s', async () => {
    const s = await state(page);
    return s.currentTime > 10 ? s : null;
  }, 90000);
  check(started.levels === 1 && started.width === 320, `the master playlist has one level and the picture is 320 wide (${started.levels}, ${started.width})`);
  check(Math.abs(started.duration - CLIP_SECONDS) < 1, `the playlist lasts the clip's ${CLIP_SECONDS} s (${started.duration})`);
  check(started.played.length > 0 && started.played[0][0] < 0.5, `playback began at the start ${JSON.stringify(started.played)}`);
  check(!started.paused, 'the video is playing');

  // The seek: to 70 %, then on for three seconds of playback from there.
  const target = started.duration * 0.7;
  const fragmentsBefore = started.fragments.length;
  check(Math.max(...started.fragments.map((f) => f.start)) < target - 8,
    `the seek target lies beyond what was loaded before the seek ${JSON.stringify(started.fragments.map((f) => f.sn))}`);
  await page.evaluate((t) => {
    window.player.times = [];
    document.getElementById('video').currentTime = t;
  }, target);
  const after = await waitFor('playback 3 s past the seek target', async () => {
    const s = await state(page);
    return !s.seeking && s.currentTime > target + 3 ? s : null;
  }, 90000);
  const earliest = Math.min(...after.times);
  check(earliest >= target - 0.5, `after the seek the time never fell back before ${target.toFixed(2)} s (earliest ${earliest.toFixed(2)})`);
  check(after.played.some(([s, e]) => Math.abs(s - target) < 1 && e > target + 3),
    `a played range starts at the seek target ${target.toFixed(2)} s ${JSON.stringify(after.played)}`);
  const fetched = after.fragments.slice(fragmentsBefore);
  check(fetched.some((f) => f.start <= target && target < f.start + f.duration),
    `the segment holding the seek target was fetched after the seek ${JSON.stringify(fetched)}`);
  check(after.fatal.length === 0, 'hls.js raised no fatal error');
  if (after.errors.length) console.log(`# hls.js recovered from: ${JSON.stringify(after.errors)}`);
}

async function main() {
  const serverBin = arg('--server');
  const seederBin = arg('--seeder');
  if (!serverBin || !seederBin) throw new Error('--server and --seeder are required');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-browser-'));
  const clip = path.join(dir, 'clip.mp4');
  let seeder, server, pages, context;
  try {
    await makeClip(clip);
    seeder = await startSeeder(seederBin, clip);
    server = await startServer(serverBin);
    pages = await startPageServer();
    await api(server.base, 'POST', '/torrents', { action: 'add', link: seeder.torrent.magnet });
    const master = `${server.base}/gst/${seeder.torrent.info_hash}/master.m3u8?index=1`;

    context = await freshBrowser(chromium, {}, ['--autoplay-policy=no-user-gesture-required']);
    const page = context.pages()[0] || await context.newPage();
    const problems = watch(page);
    await play(page, master, pages.base);
    check(!problems.some((p) => !p.startsWith('console warning')), `no page error or console error ${JSON.stringify(problems)}`);
  } catch (e) {
    fail(e);
    if (server) console.log(server.log());
  } finally {
    if (context) await context.close();
    if (pages) await pages.stop();
    if (server) await server.stop();
    if (seeder) await seeder.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.log(e.stack || String(e)); process.exit(1); });
