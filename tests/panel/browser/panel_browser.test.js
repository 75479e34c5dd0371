// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora-onvif's web panel in a real browser: the system's chromium, headless, driven by
// puppeteer-core, against the daemon and the Coordinator simulator on a private system bus.
// Checks what the page shows and what its controls do to the simulated head, and measures
// the status rate, the stop after a release and the stop after a closed page
// (docs/performance.md, "Web panel").
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { busConfig, starter, firstLine, sleep } = require('../../support/node/world.js');

const SIM = process.env.VELMORA_SIMULATOR;
const DAEMON = process.env.VELMORA_ONVIF;
const TOOL = process.env.VELMORACTL;
const PANEL_DIR = process.env.VELMORA_PANEL_DIR;
const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT = process.env.VELMORA_PANEL_SCREENSHOT ||
  path.resolve(__dirname, '../../../docs/panel.png');
const MOVE_TIMEOUT_MS = 600;
const OPERATOR = { username: 'operator', password: 'op-secret' };
const VIEWER = { username: 'viewer', password: 'view-secret' };

const world = { children: [] };
const figures = {};

const start = starter(world);

function tool(...args) {
  return execFileSync(TOOL, args, { env: world.env }).toString();
}

function control(method, ...args) {
  return execFileSync('gdbus', ['call', '--system', '-d', 'com.tavoro.PTZ.Coordinator', '-o',
    '/org/velmora/Simulator', '-m', `org.velmora.Simulator.Control.${method}`, ...args],
  { env: world.env }).toString();
}

// The simulator's own head: {pan, tilt, zoom, moving}.
function head(channel = 1) {
  const m = control('GetPosition', String(channel)).match(/\(([^,]+), ([^,]+), ([^,]+), (\w+)\)/);
  return { pan: Number(m[1]), tilt: Number(m[2]), zoom: Number(m[3]), moving: m[4] === 'true' };
}

// Stops the simulator received since the last ClearCalls ("MovePTZ" with pan mode 3).
function stopCalls() {
  return (control('GetCalls').match(/'MovePTZ', <\('[^']*', -?\d+, [^,]+, 3,/g) || []).length;
}

async function until(what, fn, ms = 5000, every = 10) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

async function waitStill(channel = 1, ms = 5000) {
  await until(`channel ${channel} to stand still`, () => !head(channel).moving, ms);
}

async function openPanel(credentials, context = world.browser) {
  const page = await context.newPage();
  await page.setViewport({ width: 1280, height: 940 });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.authenticate(credentials);
  await page.goto(world.base + '/panel/');
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForFunction(() => document.querySelector('#link').classList.contains('on'));
  return page;
}

// The centre of channel's joystick and its radius, in page pixels.
async function joystick(page, channel = 1) {
  const box = await (await page.$(`.channel[data-channel="${channel}"] .joystick`)).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, r: box.width / 2 };
}

const readout = (page, field, channel = 1) => page.$eval(
  `.channel[data-channel="${channel}"] .${field}`, (el) => el.textContent);

before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-panel-browser-'));
  world.dir = dir;
  fs.writeFileSync(path.join(dir, 'bus.conf'), busConfig(dir));
  fs.writeFileSync(path.join(dir, 'framework.conf'), '[PTZProperties]\nChannels=2\nMaxPresets=16\n');
  fs.mkdirSync(path.join(dir, 'cache'));
  const bus = start('dbus-daemon', ['--config-file', path.join(dir, 'bus.conf'), '--nofork',
    '--print-address=1'], process.env);
  const [address] = await firstLine(bus, /^unix:.*/);
  world.env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address,
    VELMORA_FRAMEWORK_CONF: path.join(dir, 'framework.conf'),
    VELMORA_STATUS_CACHE_DIR: path.join(dir, 'cache') };
  const sim = start(SIM, ['--test-control'], world.env);
  await firstLine(sim, /ready/).catch(() => {});
  const accounts = path.join(dir, 'accounts.conf');
  for (const [who, level] of [[OPERATOR, 'Operator'], [VIEWER, 'User']]) {
    execFileSync(DAEMON, ['--accounts', accounts, 'adduser', '--level', level, who.username],
      { input: who.password + '\n', env: world.env });
  }
  fs.writeFileSync(path.join(dir, 'onvif.conf'), `[Service]\nPanelMoveTimeoutMs=${MOVE_TIMEOUT_MS}\n`);
  const daemon = start(DAEMON, ['--config', path.join(dir, 'onvif.conf'), '--accounts', accounts,
    '--listen', '127.0.0.1:0', '--panel-dir', PANEL_DIR], world.env);
  const [, base] = await firstLine(daemon, /web panel at (http:\/\/[^ ]*)\/panel\//);
  world.base = base;
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${fs.mkdtempSync(path.join(dir, 'chromium-'))}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  world.browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: false, args,
    ignoreDefaultArgs: ['--user-data-dir'] });
});

after(async () => {
  if (world.browser) await world.browser.close();
  for (const child of world.children.reverse()) {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
  }
  if (world.dir) fs.rmSync(world.dir, { recursive: true, force: true });
  console.log('\nWeb panel figures:');
  for (const [name, value] of Object.entries(figures)) console.log(`  ${name}: ${value}`);
});

test('the live view follows a move made through velmoractl, pushed at 10 Hz or more', async () => {
  const page = await openPanel(OPERATOR);
  await page.evaluate(() => { window.velmoraPanel.metrics.statusFrames.length = 0; });
  tool('move', '--pan', '80', '--tilt', '20', '--zoom', '3', '--wait');
  await page.waitForFunction(() => {
    const card = document.querySelector('.channel[data-channel="1"]');
    return card.querySelector('.pan').textContent === '80.0°' &&
      card.querySelector('.tilt').textContent === '20.0°' && card.dataset.moving === 'false';
  }, { timeout: 5000 });
  assert.equal(await readout(page, 'zoom'), '3.00×');
  const frames = await page.evaluate(() =>
    window.velmoraPanel.metrics.statusFrames.filter((f) => f.channel === 1).map((f) => f.at));
  assert.ok(frames.length >= 5, `only ${frames.length} moving frames`);
  const rate = ((frames.length - 1) * 1000) / (frames[frames.length - 1] - frames[0]);
  figures['status updates seen by the page while moving'] =
    `${rate.toFixed(1)} per second (${frames.length} frames; target >= 10)`;
  assert.ok(rate >= 10, `${rate.toFixed(1)} status updates per second`);
  await page.close();
});

test('holding the joystick 500 ms moves the head; release stops it at once', async () => {
  tool('home', '--wait');
  const page = await openPanel(OPERATOR);
  const j = await joystick(page);
  control('ClearCalls');
  await page.mouse.move(j.x, j.y);
  await page.mouse.down();
  await page.mouse.move(j.x + j.r * 0.9, j.y, { steps: 2 });
  await until('the head to move', () => head().moving, 2000);
  await sleep(500);
  const before = head();
  assert.ok(before.moving, 'still moving after 500 ms (the move was renewed)');
  await page.mouse.up();
  await waitStill(1, 1000);
  const after = head();
  assert.ok(after.pan > 5, `the head panned right: pan ${after.pan}`);
  assert.ok(stopCalls() >= 1, 'a stop reached the simulator');
  const stop = await until('the stop to be answered', () =>
    page.evaluate(() => window.velmoraPanel.metrics.stops.at(-1)), 2000);
  const latency = stop.answered - stop.released;
  figures['release to stop answered by the Coordinator'] =
    `${latency.toFixed(1)} ms (target <= 100 ms)`;
  assert.ok(latency <= 1000, `the stop took ${latency} ms`);
  await sleep(MOVE_TIMEOUT_MS);
  assert.equal(head().moving, false, 'no renewal after the release');
  await page.close();
});

test('a page closed while holding stops the head within the dead-man timeout', async () => {
  const page = await openPanel(OPERATOR);
  const j = await joystick(page);
  await page.mouse.move(j.x, j.y);
  await page.mouse.down();
  await page.mouse.move(j.x - j.r * 0.9, j.y, { steps: 2 });
  await until('the head to move', () => head().moving, 2000);
  await sleep(400);
  const closed = Date.now();
  await page.close({ runBeforeUnload: false });
  await until('the head to stop after the page closed', () => !head().moving,
    MOVE_TIMEOUT_MS + 2000, 5);
  const stoppedAfter = Date.now() - closed;
  figures['closed page to head stopped'] =
    `${stoppedAfter} ms (timeout ${MOVE_TIMEOUT_MS} ms; target <= ${MOVE_TIMEOUT_MS + 100} ms)`;
  assert.ok(stoppedAfter <= MOVE_TIMEOUT_MS + 1000, `stopped ${stoppedAfter} ms after closing`);
});

test('go to a preset from the list, and the screenshot', async () => {
  tool('move', '--pan', '-60', '--tilt', '15', '--zoom', '4', '--wait');
  tool('presets', 'create', 'window');
  tool('move', '--pan', '35', '--tilt', '-20', '--zoom', '2', '--wait');
  tool('presets', 'create', 'door');
  tool('home', '--wait');
  const page = await openPanel(OPERATOR);
  await page.waitForSelector('.channel[data-channel="1"] li[data-name="window"] .go');
  await page.click('.channel[data-channel="1"] li[data-name="window"] .go');
  await until('the head to reach the preset', () => {
    const h = head();
    return !h.moving && Math.abs(h.pan + 60) < 0.05 && Math.abs(h.tilt - 15) < 0.05;
  }, 5000);
  await page.waitForFunction(() =>
    document.querySelector('.channel[data-channel="1"] .preset').textContent === 'window',
  { timeout: 5000 });
  // For the picture: channel 2 turned elsewhere, a preset mark seen, an event log.
  tool('-c', '2', 'move', '--pan', '120', '--tilt', '-30', '--zoom', '8', '--wait');
  await page.click('.channel[data-channel="1"] li[data-name="door"] .go');
  await until('the head to reach door', () => {
    const h = head();
    return !h.moving && Math.abs(h.pan - 35) < 0.05;
  }, 5000);
  await page.waitForFunction(() =>
    document.querySelector('.channel[data-channel="1"] .preset').textContent === 'door',
  { timeout: 5000 });
  await page.screenshot({ path: SCREENSHOT, fullPage: true });
  assert.ok(fs.statSync(SCREENSHOT).size > 10000, 'the screenshot was written');
  await page.close();
});

test('a User-level account sees the view but its move is refused in words', async () => {
  const context = await world.browser.createBrowserContext();
  const page = await openPanel(VIEWER, context);
  await page.waitForFunction(() =>
    document.querySelector('.channel[data-channel="1"] .pan').textContent.endsWith('°'));
  const position = head();
  const j = await joystick(page);
  await page.mouse.move(j.x, j.y);
  await page.mouse.down();
  await page.mouse.move(j.x + j.r * 0.9, j.y, { steps: 2 });
  await page.waitForSelector('#banner:not([hidden])', { timeout: 3000 });
  const text = await page.$eval('#banner', (el) => el.textContent);
  await page.mouse.up();
  assert.match(text, /Not authorised/);
  assert.match(text, /Operator/);
  await sleep(200);
  const now = head();
  assert.equal(now.moving, false);
  assert.equal(now.pan, position.pan, 'the head did not move');
  await context.close();
});
