'use strict';
// The owner control panel in Debian's chromium against the real server on
// loopback: both languages, every tab, the owner's actions checked through
// the server's JSON routes, hostile titles, phone and wide viewports.
// Usage: node panel_test.js --server <corvanta binary> --out <screenshot dir>
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const {
  arg, chromiumOrSkip, check, waitFor, startServer, api, freshBrowser: launch, watch, finish, fail
} = require('./harness');

const chromium = chromiumOrSkip();

const serverBin = arg('--server');
const outDir = arg('--out') || path.join(os.tmpdir(), 'panel-screenshots');

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
// The live torrent is uploaded as a .torrent file: with its metadata known
// the engine keeps it for the whole run (a magnet nobody seeds is dropped
// once its metadata wait runs out, which a slow run outlasts).
const bstr = (text) => `${Buffer.byteLength(text)}:${text}`;
const HOSTILE_INFO = `d${bstr('length')}i5e${bstr('name')}${bstr('a.txt')}${bstr('piece length')}i16384e${bstr('pieces')}${bstr('Z'.repeat(20))}e`;
const HOSTILE_TORRENT = `d${bstr('info')}${HOSTILE_INFO}e`;
const HOSTILE_HASH = require('crypto').createHash('sha1').update(HOSTILE_INFO).digest('hex');
const PLAIN = 'Sintel (2010) 1080p';
const PLAIN_HASH = 'bb'.repeat(20);
const WIDE = { width: 1280, height: 900 };
const PHONE = { width: 375, height: 740 };
const TABS = ['connect', 'releases', 'search', 'server'];
const PAGE_ROWS = 60;  // stored torrents the tab renders before a scroll
const BULK = PAGE_ROWS + 4;
const bulkHash = (i) => 'c'.repeat(38) + i.toString(16).padStart(2, '0');
const DAY_MS = 86400000;

// Two torrents (one live with a hostile title, one stored only), a paired
// device in a named group, one pending code and one search source.
async function seed(base) {
  // Nor is it dropped as idle before the run ends.
  await api(base, 'POST', '/settings', { action: 'set', sets: { TorrentDisconnectTimeout: 86400 } });
  const form = new FormData();
  form.append('title', HOSTILE);
  form.append('file', new Blob([HOSTILE_TORRENT], { type: 'application/x-bittorrent' }), 'live.torrent');
  const uploaded = await fetch(`${base}/torrent/upload`, { method: 'POST', body: form });
  if (!uploaded.ok) throw new Error(`POST /torrent/upload: ${uploaded.status} ${await uploaded.text()}`);
  await api(base, 'POST', '/torrents', { action: 'add', link: `magnet:?xt=urn:btih:${PLAIN_HASH}`, title: PLAIN, save_to_db: true });
  await api(base, 'POST', '/torrents', { action: 'drop', hash: PLAIN_HASH });
  const paired = await api(base, 'POST', '/api/v1/device/code',
    { label: 'Living Room TV', kind: 'tv', platform: 'androidtv', device_key: 'key-living-room-0001' });
  await api(base, 'POST', '/api/v1/local/device/approve', { code: paired.user_code, groupName: 'Living room' });
  const pending = await api(base, 'POST', '/api/v1/device/code',
    { label: 'Pixel 8 \u00b7 Android', kind: 'phone', platform: 'android', device_key: 'key-pixel-0002' });
  await api(base, 'POST', '/api/sources',
    { addSource: { name: 'Jackett LAN', kind: 'jackett', url: 'http://127.0.0.1:9117/api/v2.0/indexers/all/results/torznab', apiKey: 'k1' } });
  return { pendingCode: pending.user_code };
}

// The clipboard may be read back, to see what a copy button put there.
function freshBrowser(locale, viewport) {
  return launch(chromium, { locale, viewport, permissions: ['clipboard-read', 'clipboard-write'] });
}

async function openPanel(base, locale, viewport) {
  const context = await freshBrowser(locale, viewport);
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = context.pages()[0] || await context.newPage();
  const problems = watch(page);
  const res = await page.goto(base + '/');
  await page.waitForSelector('[data-device-id]');
  return { context, page, problems, headers: res.headers() };
}

async function showTab(page, tab) {
  await page.click(`#cv-tab-${tab}`);
  await page.waitForSelector(`#cv-tab-${tab}[aria-selected="true"]`);
}

const noHorizontalScroll = (page) => page.evaluate(() =>
  document.documentElement.scrollWidth <= window.innerWidth && document.body.scrollWidth <= window.innerWidth);

async function visibleText(page) { return page.evaluate(() => document.body.innerText); }

async function dictionaries(page) {
  return page.evaluate(() => {
    const S = window.CorvantaStrings, out = { en: [], ru: [] };
    Object.keys(S.EN).forEach((k) => {
      if (typeof S.EN[k] === 'string' && S.EN[k] !== S.RU[k]) { out.en.push(S.EN[k]); out.ru.push(S.RU[k]); }
    });
    return out;
  });
}

async function tabData(page, tab, lang, base) {
  const text = await visibleText(page);
  if (tab === 'connect') {
    check(text.includes(base), `${lang} connect tab shows the server address`);
    check(text.includes('Living Room TV') && text.includes('Living room'), `${lang} connect tab lists the paired device and its group`);
    check(await page.locator('.cv-pair-card').count() === 1, `${lang} the pending pairing request shows`);
  } else if (tab === 'releases') {
    const titles = await page.$$eval('.cv-release-title', (els) => els.map((e) => e.textContent));
    check(titles.includes(HOSTILE) && titles.includes(PLAIN), `${lang} torrents tab lists both torrents, the hostile title as text`);
  } else if (tab === 'search') {
    check(text.includes('Jackett LAN') && text.includes('127.0.0.1:9117'), `${lang} search tab lists the source`);
  } else {
    check(await page.inputValue('#cv-cache-mb') === '512', `${lang} server tab shows the cache size`);
  }
}

// Every tab in one language: its data, its labels in that language only,
// screenshots at both widths and no horizontal scrolling.
async function tourLanguage(base, locale, lang) {
  const wide = await openPanel(base, locale, WIDE);
  const { page } = wide;
  check(await page.evaluate(() => document.documentElement.lang) === lang, `${locale}: page language ${lang}`);
  const dict = await dictionaries(page);
  const other = lang === 'ru' ? dict.en : dict.ru;
  const phone = await openPanel(base, locale, PHONE);
  for (const tab of TABS) {
    await showTab(page, tab);
    if (tab === 'server') await page.click('#cv-net-info');
    await tabData(page, tab, lang, base);
    const text = await visibleText(page);
    const foreign = other.filter((v) => v.length > 3 && text.includes(v));
    check(foreign.length === 0, `${lang} ${tab}: no label of the other language ${JSON.stringify(foreign)}`);
    if (lang === 'en') check(!/[\u0400-\u04ff]/.test(text), `en ${tab}: no Cyrillic text`);
    await page.screenshot({ path: path.join(outDir, `${lang}-${tab}-wide.png`), fullPage: true });
    check(await noHorizontalScroll(page), `${lang} ${tab}: no horizontal scrolling at ${WIDE.width}px`);
    await showTab(phone.page, tab);
    await phone.page.screenshot({ path: path.join(outDir, `${lang}-${tab}-phone.png`), fullPage: true });
    check(await noHorizontalScroll(phone.page), `${lang} ${tab}: no horizontal scrolling at ${PHONE.width}px`);
  }
  for (const p of [wide, phone]) {
    const csp = await p.page.evaluate(() => window.__csp);
    check(csp.length === 0 && p.problems.length === 0, `${locale}: no console error, page error or policy report ${JSON.stringify(p.problems.concat(csp))}`);
    check(await p.page.evaluate(() => window.__pwned === undefined && document.images.length === 0), `${locale}: the hostile title ran nothing`);
  }
  await phone.context.close();
  return wide;
}

async function ownerActions(page, base, pendingCode) {
  const norm = pendingCode.replace(/[^A-Za-z0-9]/g, '').toUpperCase();
  await showTab(page, 'connect');
  // Approve the pending code with a group label.
  await page.fill(`.cv-pair-card[data-code="${norm}"] input`, 'Kitchen');
  await page.click(`.cv-pair-card[data-code="${norm}"] [data-action="approve"]`);
  const afterApprove = await waitFor('the approval', async () => {
    const d = await api(base, 'GET', '/api/v1/local/devices');
    return d.pending.length === 0 && d.devices.length === 2 ? d : null;
  });
  const kitchen = afterApprove.groups.find((g) => g.name === 'Kitchen');
  check(!!kitchen, 'approving the pending code reaches the server with its group label');
  await page.waitForSelector('.cv-pair-card', { state: 'detached' });

  // Rename the first group.
  const living = afterApprove.groups.find((g) => g.name === 'Living room');
  await page.fill(`[data-group-id="${living.id}"] .cv-rename input`, 'Family');
  await page.click(`[data-group-id="${living.id}"] [data-action="rename-group"]`);
  await waitFor('the rename', async () => (await api(base, 'GET', '/api/v1/local/devices')).groups.some((g) => g.id === living.id && g.name === 'Family'));
  check(true, 'renaming a group reaches the server');
  await page.waitForSelector(`[data-group-id="${living.id}"] .cv-group-name:text-is("Family")`);

  // Revoke the new device: two clicks.
  const kitchenDevice = afterApprove.devices.find((d) => d.groupId === kitchen.id);
  const revoke = `[data-device-id="${kitchenDevice.id}"] [data-action="revoke-device"]`;
  await page.click(revoke);
  check((await page.textContent(revoke)).trim() === 'Confirm?', 'the first click arms the disconnect button');
  await page.click(revoke);
  await waitFor('the revoke', async () => {
    const d = await api(base, 'GET', '/api/v1/local/devices');
    return d.devices.length === 1 && d.devices[0].id !== kitchenDevice.id;
  });
  check(true, 'revoking a device reaches the server');
  await page.waitForSelector(`[data-device-id="${kitchenDevice.id}"]`, { state: 'detached' });

  // Search sources: add, edit, switch off, remove.
  await showTab(page, 'search');
  await page.click('#cv-add-source');
  await page.fill('#cv-add-name', 'Prowl <b>box</b>');
  await page.selectOption('#cv-add-kind', 'prowlarr');
  await page.fill('#cv-add-url', 'http://127.0.0.1:9696/1/api');
  await page.fill('#cv-add-key', 'secret-key');
  await page.click('#cv-add-submit');
  const added = await waitFor('the new source', async () =>
    (await api(base, 'GET', '/api/sources')).sources.find((s) => s.url === 'http://127.0.0.1:9696/1/api'));
  check(added.name === 'Prowl <b>box</b>' && added.kind === 'prowlarr' && added.hasKey, 'adding a search source reaches the server');
  const row = `[data-source-id="${added.id}"]`;
  await page.waitForSelector(`${row} .cv-source-title:text-is("Prowl <b>box</b>")`);

  await page.click(`${row} [data-action="edit-source"]`);
  await page.fill('#cv-edit-name', 'Prowlarr attic');
  await page.fill('#cv-edit-url', 'http://127.0.0.1:9697/1/api');
  await page.click('#cv-edit-submit');
  const edited = await waitFor('the edit', async () =>
    (await api(base, 'GET', '/api/sources')).sources.find((s) => s.id === added.id && s.name === 'Prowlarr attic'));
  check(edited.url === 'http://127.0.0.1:9697/1/api' && edited.hasKey, 'editing a search source reaches the server and keeps its key');

  await page.waitForSelector(`${row} [data-action="toggle-source"]:not([disabled])`);
  await page.click(`${row} .cv-switch`);
  await waitFor('the switch', async () => (await api(base, 'GET', '/api/sources')).disabledSourceIds.includes(added.id));
  check(true, 'switching a source off reaches the server');

  await page.waitForSelector(`${row} [data-action="remove-source"]:not([disabled])`);
  await page.click(`${row} [data-action="remove-source"]`);
  await page.click(`${row} [data-action="remove-source"]`);
  await waitFor('the removal', async () => !(await api(base, 'GET', '/api/sources')).sources.some((s) => s.id === added.id));
  check(true, 'removing a search source reaches the server');

  // Server: cache size, then save.
  await showTab(page, 'server');
  await page.fill('#cv-cache-mb', '256');
  check((await page.textContent('#cv-save-state')).includes('Unsaved'), 'an edit marks the draft unsaved');
  await page.click('#cv-save');
  await waitFor('the saved settings', async () => (await api(base, 'GET', '/api/status')).settings.CacheSize === 256 * 1048576);
  check(true, 'changing the cache size and saving reaches the server');
  await page.waitForSelector('#cv-toast');
  check((await page.textContent('#cv-toast')).includes('Settings saved'), 'saving shows its toast');
  check((await page.textContent('#cv-save-state')).includes('All changes saved'), 'the draft is clean after saving');

  // A refused value shows the server's message and keeps the draft.
  await page.click('#cv-engine-adv summary');
  await page.fill('#cv-read-ahead', '');
  await page.fill('#cv-conns', '20000');
  await page.click('#cv-save');
  await page.waitForSelector('#cv-toast.is-err');
  check((await page.textContent('#cv-toast')).includes('ConnectionsLimit must be between 1 and 10000'), 'a refused save shows the server message');
  check(await page.inputValue('#cv-conns') === '20000', 'a refused save keeps the draft');
}

// The torrents the server holds (live) and the stored ones it does not.
async function releases(base) {
  const st = await api(base, 'GET', '/api/status');
  const live = st.live_torrents.map((x) => x.hash);
  return { live, kept: st.kept_torrents.map((x) => x.hash).filter((h) => !live.includes(h)) };
}

// Stored torrents that the engine does not hold: added, saved, dropped.
async function storeTorrents(base, hashes) {
  for (let i = 0; i < hashes.length; i += 8) {
    await Promise.all(hashes.slice(i, i + 8).map(async (hash, j) => {
      await api(base, 'POST', '/torrents', { action: 'add', link: `magnet:?xt=urn:btih:${hash}`, title: `Stored ${i + j}`, save_to_db: true });
      await api(base, 'POST', '/torrents', { action: 'drop', hash });
    }));
  }
}

// Moves a device's first and last activity back in the server's database.
function ageDevice(dataDir, id, atMs) {
  if (!/^[A-Za-z0-9_-]+$/.test(id)) throw new Error(`unexpected device id ${id}`);
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(dataDir, 'corvanta.sqlite'),
    `UPDATE v1_devices SET created_at = ${atMs}, last_seen_at = ${atMs} WHERE id = '${id}'`]);
}

async function reopen(page) {
  await page.reload();
  await page.waitForSelector('[data-device-id]');
}

// Copy, prune, removing one torrent, more rows on scroll and clear cache.
async function moreOwnerActions(page, server) {
  const { base } = server;
  // Copying the address puts exactly the server's first URL on the clipboard.
  await showTab(page, 'connect');
  const status = await api(base, 'GET', '/api/status');
  const address = status.urls.length ? status.urls[0] : base;
  await page.evaluate(() => navigator.clipboard.writeText('nothing copied yet'));
  await page.click('#sec-address [data-action="copy"]');
  await page.waitForSelector('#sec-address [data-action="copy"].is-done:has-text("Copied")');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(copied === address, `copying puts the server address on the clipboard (${JSON.stringify(copied)}, ${address})`);

  // A group last seen 30 days ago is pruned; the active one stays.
  const pairing = await api(base, 'POST', '/api/v1/device/code',
    { label: 'Attic TV', kind: 'tv', platform: 'androidtv', device_key: 'key-attic-0003' });
  await api(base, 'POST', '/api/v1/local/device/approve', { code: pairing.user_code, groupName: 'Attic' });
  const paired = await api(base, 'GET', '/api/v1/local/devices');
  const attic = paired.devices.find((d) => d.label === 'Attic TV');
  const stays = paired.devices.filter((d) => d.id !== attic.id).map((d) => d.id);
  ageDevice(server.data, attic.id, paired.serverNow - (paired.inactiveDays + 16) * DAY_MS);
  await reopen(page);
  await page.click('#cv-inactive summary');
  check(await page.locator(`#cv-inactive [data-device-id="${attic.id}"]`).count() === 1, 'the aged group is listed as inactive');
  await page.click('#cv-inactive > button');
  await page.waitForSelector('#cv-confirm-dialog');
  check((await page.textContent('#cv-confirm-dialog')).includes(`inactive for ${paired.inactiveDays} days`), 'pruning asks first');
  await page.click('#cv-dialog-ok');
  const pruned = await waitFor('the prune', async () => {
    const d = await api(base, 'GET', '/api/v1/local/devices');
    return d.devices.some((x) => x.id === attic.id) ? null : d;
  });
  check(JSON.stringify(pruned.devices.map((d) => d.id)) === JSON.stringify(stays), 'pruning disconnects the inactive group only');
  await page.waitForSelector('#cv-toast:has-text("1 device disconnected")');
  await page.waitForSelector('#cv-inactive', { state: 'detached' });

  // Removing one torrent: two clicks on its row.
  await showTab(page, 'releases');
  const plainRemove = `.cv-release[data-hash="${PLAIN_HASH}"] [data-action="remove-torrent"]`;
  await page.click(plainRemove);
  check((await page.textContent(plainRemove)).trim() === 'Confirm?', 'the first click arms the remove button');
  await page.click(plainRemove);
  const afterRemove = await waitFor('the removal', async () => {
    const r = await releases(base);
    return r.kept.includes(PLAIN_HASH) || r.live.includes(PLAIN_HASH) ? null : r;
  });
  check(afterRemove.live.includes(HOSTILE_HASH), 'removing one torrent removes only that one');
  await page.waitForSelector(`.cv-release[data-hash="${PLAIN_HASH}"]`, { state: 'detached' });

  // More stored torrents than one page: the rest come on scrolling.
  const bulk = Array.from({ length: BULK }, (_, i) => bulkHash(i));
  await storeTorrents(base, bulk);
  const stored = (await releases(base)).kept;
  check(JSON.stringify([...stored].sort()) === JSON.stringify(bulk), `the server keeps the ${BULK} stored torrents`);
  await reopen(page);
  await showTab(page, 'releases');
  const storedRows = () => page.$$eval('.cv-release:not(.is-live)', (els) => els.map((e) => e.dataset.hash));
  check((await storedRows()).length === PAGE_ROWS, `the tab renders ${PAGE_ROWS} stored torrents at first`);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const all = await waitFor('more rows', async () => {
    const rows = await storedRows();
    return rows.length > PAGE_ROWS ? rows : null;
  });
  check(JSON.stringify([...all].sort()) === JSON.stringify([...stored].sort()), 'scrolling down renders the rest of the stored torrents');
  await page.waitForSelector('#cv-more-marker', { state: 'detached' });

  // Clear cache: every stored torrent goes, the live one stays.
  await page.click('#cv-clear-cache');
  await page.waitForSelector('#cv-confirm-dialog');
  check((await page.textContent('#cv-confirm-dialog')).includes(`Remove ${BULK} stored torrents?`), 'clearing the cache asks first');
  await page.click('#cv-dialog-ok');
  const cleared = await waitFor('the cleared cache', async () => {
    const r = await releases(base);
    return r.kept.length === 0 ? r : null;
  });
  check(JSON.stringify(cleared.live) === JSON.stringify([HOSTILE_HASH]), 'clearing the cache removes every stored torrent and keeps the live one');
  await page.waitForSelector('#cv-toast:has-text("Cache cleared")');
  check(await page.locator('.cv-release').count() === 1, 'the tab shows only the live torrent after clearing');
}

async function main() {
  if (!serverBin) throw new Error('--server is required');
  fs.mkdirSync(outDir, { recursive: true });
  const server = await startServer(serverBin);
  try {
    // The page and its files: types, policy and no caching.
    const page = await fetch(server.base + '/');
    check(page.headers.get('content-security-policy').startsWith("default-src 'self'; img-src 'self' data:; style-src 'self'"),
      'the page carries the content policy');
    check(page.headers.get('content-type') === 'text/html; charset=utf-8' && page.headers.get('cache-control') === 'no-store',
      'the page is HTML and not cached');
    const script = await fetch(server.base + '/ui.js');
    check(script.headers.get('content-type') === 'application/javascript; charset=utf-8', 'scripts carry their type');
    const css = await fetch(server.base + '/ui.css');
    check(css.headers.get('content-type') === 'text/css; charset=utf-8', 'the style sheet carries its type');

    const { pendingCode } = await seed(server.base);
    const ru = await tourLanguage(server.base, 'ru-RU', 'ru');
    check((await ru.page.title()) === 'corvanta \u2014 \u041f\u0430\u043d\u0435\u043b\u044c \u0443\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u0438\u044f', 'ru-RU: Russian title');
    // The toggle switches the labels and is remembered.
    await ru.page.click('#cv-lang-en');
    check(await ru.page.evaluate(() => document.documentElement.lang === 'en' && localStorage.getItem('corvanta_lang') === 'en'),
      'the language toggle switches to English and saves the choice');
    check(!/[\u0400-\u04ff]/.test(await visibleText(ru.page)), 'after the toggle no Russian label remains');
    await ru.page.click('#cv-lang-ru');
    check((await visibleText(ru.page)).includes('\u0421\u0435\u0440\u0432\u0435\u0440'), 'the toggle switches back to Russian');
    // The draft patch: minimum cache, defaults for blank fields.
    const patch = await ru.page.evaluate(() => window.CorvantaServer.draftPatch({
      networkMode: 'coordinator', coordSource: 'official', coordinatorUrl: 'https://x.example', directDomain: 'x.example',
      listenPort: '', authUsername: ' owner ', authPassword: '', cacheMb: '20', readAhead: '0', dlLimit: '', ulLimit: '7',
      connsLimit: '', httpsVia: 'certs', tlsCertFile: '/a', tlsKeyFile: '/b' }));
    check(JSON.stringify(patch) === JSON.stringify({ networkMode: 'coordinator', coordinatorUrl: '', directDomain: '', customUrl: '',
      httpsVia: 'proxy', tlsCertFile: '', tlsKeyFile: '', listenPort: 8090, authUsername: 'owner', CacheSize: 33554432,
      ReaderReadAhead: 95, DownloadRateLimit: 0, UploadRateLimit: 7, ConnectionsLimit: 100 }), `the draft patch ${JSON.stringify(patch)}`);
    // A code in the address: the matching request first, dash and case ignored;
    // an unknown one still gets a card.
    const dashed = pendingCode.toLowerCase();
    await ru.page.goto(`${server.base}/?code=${encodeURIComponent(dashed)}`);
    // Until the pending requests have loaded, the code has a card of its own.
    await ru.page.waitForSelector('.cv-pair-card:has-text("Pixel 8")');
    check(await ru.page.$$eval('.cv-pair-card', (c) => c.length === 1 && c[0].textContent.includes('Pixel 8')),
      'the code in the address picks its pending request');
    await ru.page.goto(`${server.base}/?code=zz-zz99`);
    await ru.page.waitForSelector('.cv-pair-card:nth-child(2)');
    check(await ru.page.$eval('.cv-pair-card', (c) => c.textContent.includes('ZZ-ZZ99')), 'an unknown code in the address gets a card first');
    await ru.context.close();

    const en = await tourLanguage(server.base, 'en-US', 'en');
    check((await en.page.title()) === 'corvanta \u2014 Control Panel', 'en-US: English title');
    await ownerActions(en.page, server.base, pendingCode);
    await moreOwnerActions(en.page, server);
    const csp = await en.page.evaluate(() => window.__csp);
    check(csp.length === 0 && en.problems.filter((p) => !p.includes('status of 400')).length === 0,
      `the owner actions raised no error ${JSON.stringify(en.problems.concat(csp))}`);
    check(await en.page.evaluate(() => window.__pwned === undefined && document.images.length === 0), 'nothing ran from outside text');
    await en.page.screenshot({ path: path.join(outDir, 'en-server-after-actions.png'), fullPage: true });
    await en.context.close();
  } catch (e) {
    fail(e);
    console.log(server.log());
  } finally {
    await server.stop();
  }
  finish();
}

main().catch((e) => { console.log(e.stack || String(e)); process.exit(1); });
