// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora-onvif driven by a third-party ONVIF client (the npm "onvif" package) against the
// Coordinator simulator on a private system bus. The positions the client reads and sets are
// checked against what the simulator reports through velmoractl, through the mapping of
// docs/onvif.md.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Cam } = require('onvif/promises');
const { busConfig, starter, firstLine, sleep } = require('../../support/node/world.js');

const SIM = process.env.VELMORA_SIMULATOR;
const DAEMON = process.env.VELMORA_ONVIF;
const TOOL = process.env.VELMORACTL;
// Limits that make the generic spaces differ from degrees.
const LIMITS = { panMin: -170, panMax: 170, tiltMin: -30, tiltMax: 90, zoomMin: 1, zoomMax: 30 };

const world = { children: [] };

const start = starter(world);

function tool(...args) {
  return JSON.parse(execFileSync(TOOL, [...args, '--json'], { env: world.env }).toString());
}

// Where the simulator says the head is, in degrees and zoom ratio.
function headPosition() {
  const status = tool('status');
  return { pan: status.pan_deg, tilt: status.tilt_deg, zoom: status.zoom_mag };
}

async function waitStill() {
  for (let i = 0; i < 100; i++) {
    if (!tool('moving').moving) return;
    await sleep(50);
  }
  throw new Error('the head kept moving');
}

// The mapping of docs/onvif.md: generic -1..1 across each pan/tilt range, 0..1 across zoom.
const toPan = (x) => LIMITS.panMin + ((x + 1) / 2) * (LIMITS.panMax - LIMITS.panMin);
const toTilt = (y) => LIMITS.tiltMin + ((y + 1) / 2) * (LIMITS.tiltMax - LIMITS.tiltMin);
const toZoom = (z) => LIMITS.zoomMin + z * (LIMITS.zoomMax - LIMITS.zoomMin);

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not ${expected}`);
}

async function connect(username, password, extra = {}) {
  const cam = new Cam({ hostname: '127.0.0.1', port: world.port, username, password,
                        autoconnect: false, timeout: 10000, ...extra });
  await cam.connect();
  return cam;
}

async function faultOf(promise) {
  try {
    await promise;
  } catch (error) {
    return String(error && error.message);
  }
  assert.fail('the call succeeded');
}

before(async () => {
  for (const [name, value] of [['VELMORA_SIMULATOR', SIM], ['VELMORA_ONVIF', DAEMON],
    ['VELMORACTL', TOOL]]) {
    assert.ok(value && fs.existsSync(value), `${name} must name the built binary`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-onvif-node-'));
  world.dir = dir;
  fs.writeFileSync(path.join(dir, 'bus.conf'), busConfig(dir));
  fs.writeFileSync(path.join(dir, 'framework.conf'), '[PTZProperties]\nChannels=2\nMaxPresets=8\n');
  fs.mkdirSync(path.join(dir, 'cache'));
  fs.mkdirSync(path.join(dir, 'sockets'));
  const bus = start('dbus-daemon', ['--nofork', '--nopidfile', '--print-address=1',
    `--config-file=${dir}/bus.conf`], process.env);
  const [address] = await firstLine(bus, /^unix:.*/);
  world.env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address,
    VELMORA_FRAMEWORK_CONF: path.join(dir, 'framework.conf'),
    VELMORA_STATUS_CACHE_DIR: path.join(dir, 'cache') };
  start(SIM, [`--socket-dir=${dir}/sockets`, `--pan-min=${LIMITS.panMin}`,
    `--pan-max=${LIMITS.panMax}`, `--tilt-min=${LIMITS.tiltMin}`, `--tilt-max=${LIMITS.tiltMax}`,
    `--zoom-max=${LIMITS.zoomMax}`, '--pan-speed=400', '--tilt-speed=400', '--zoom-speed=60'],
  world.env);
  for (let i = 0; ; i++) {
    try {
      tool('limits');
      break;
    } catch (error) {
      if (i > 100) throw error;
      await sleep(50);
    }
  }
  const accounts = path.join(dir, 'accounts.conf');
  for (const [name, level, password] of [['operator', 'Operator', 'op-secret'],
    ['viewer', 'User', 'view-secret']]) {
    execFileSync(DAEMON, ['adduser', '--accounts', accounts, '--level', level, name],
      { input: `${password}\n`, env: world.env });
  }
  fs.writeFileSync(path.join(dir, 'onvif.conf'), '[Service]\nDefaultTimeoutMs=5000\n');
  const daemon = start(DAEMON, ['--config', path.join(dir, 'onvif.conf'), '--accounts', accounts,
    '--listen', '127.0.0.1:0'], world.env);
  const [, port] = await firstLine(daemon, /serving http:\/\/127\.0\.0\.1:(\d+)\//);
  world.port = Number(port);
});

after(() => {
  for (const child of world.children.reverse()) child.kill('SIGTERM');
  if (world.dir) fs.rmSync(world.dir, { recursive: true, force: true });
});

test('connects with WS-Security and reads device, media and PTZ descriptions', async () => {
  const cam = await connect('operator', 'op-secret');
  const info = await cam.getDeviceInformation();
  assert.equal(info.manufacturer, 'Velmora');
  const capabilities = await cam.getCapabilities();
  assert.ok(capabilities.PTZ.XAddr.endsWith('/onvif/ptz_service'));
  assert.equal(cam.profiles.length, 2);
  assert.equal(cam.defaultProfile.$.token, 'profile_1');

  const nodes = await cam.getNodes();
  const node = nodes.ptz_node_1;
  assert.ok(node, 'node ptz_node_1');
  assert.equal(Number(node.maximumNumberOfPresets), 8);
  const configurations = await cam.getConfigurations();
  assert.equal(configurations['PTZ 1'].token, 'ptz_config_1');
  assert.equal(configurations['PTZ 1'].nodeToken, 'ptz_node_1');
  const options = await cam.getConfigurationOptions('ptz_config_1');
  assert.deepEqual(options.ptzTimeout, { min: ['PT0.1S'], max: ['PT600S'] });
  assert.deepEqual(options.spaces.absolute.x.uri,
    ['http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace']);
  assert.deepEqual(options.spaces.continuous.zoom.uri,
    ['http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace']);
});

test('absolute, relative and continuous moves land where the mapping says', async () => {
  const cam = await connect('operator', 'op-secret');
  await cam.absoluteMove({ x: 0.5, y: -0.5, zoom: 0.25 });
  await sleep(100);
  await waitStill();
  let head = headPosition();
  near(head.pan, toPan(0.5), 0.2, 'pan after AbsoluteMove');
  near(head.tilt, toTilt(-0.5), 0.2, 'tilt after AbsoluteMove');
  near(head.zoom, toZoom(0.25), 0.05, 'zoom after AbsoluteMove');
  const status = await cam.getStatus();
  near(Number(status.position.x), 0.5, 0.002, 'GetStatus x');
  near(Number(status.position.y), -0.5, 0.002, 'GetStatus y');
  near(Number(status.position.zoom), 0.25, 0.002, 'GetStatus zoom');
  assert.ok(status.utcTime);

  // A translation of 1 is half the range.
  await cam.relativeMove({ x: -0.25, y: 0.1 });
  await sleep(100);
  await waitStill();
  head = headPosition();
  near(head.pan, toPan(0.5) - 0.25 * (LIMITS.panMax - LIMITS.panMin) / 2, 0.2, 'pan after RelativeMove');
  near(head.tilt, toTilt(-0.5) + 0.1 * (LIMITS.tiltMax - LIMITS.tiltMin) / 2, 0.2,
    'tilt after RelativeMove');

  // The Coordinator ends a continuous move when its timeout runs out.
  const before = headPosition();
  await cam.continuousMove({ x: -0.5, timeout: 500 });
  await sleep(150);
  assert.equal((await cam.getStatus()).moveStatus.panTilt, 'MOVING');
  await sleep(900);
  await waitStill();
  const after = headPosition();
  // 0.5 of 400 deg/s for 0.5 s.
  near(after.pan, before.pan - 100, 15, 'pan after a 0.5 s ContinuousMove');
});

test('stop ends a continuous move at once', async () => {
  const cam = await connect('operator', 'op-secret');
  await cam.absoluteMove({ x: -0.9, y: 0, zoom: 0 });
  await sleep(100);
  await waitStill();
  await cam.continuousMove({ x: 0.1, timeout: 60000 });
  await sleep(200);
  await cam.stop({ panTilt: true, zoom: true });
  await sleep(100);
  const stopped = headPosition();
  assert.equal(tool('moving').moving, false);
  await sleep(300);
  near(headPosition().pan, stopped.pan, 0.01, 'pan after Stop');
  assert.equal((await cam.getStatus()).moveStatus.panTilt, 'IDLE');
});

test('presets: set, list, goto, remove; home', async () => {
  const cam = await connect('operator', 'op-secret');
  await cam.absoluteMove({ x: 0.2, y: 0.4, zoom: 0.1 });
  await sleep(100);
  await waitStill();
  const set = await cam.setPreset({ presetName: 'door' });
  assert.match(JSON.stringify(set), /"door"/);
  const presets = await cam.getPresets();
  assert.equal(presets.door.name, 'door');

  await cam.gotoHomePosition({ profileToken: 'profile_1' });
  await sleep(100);
  await waitStill();
  let head = headPosition();
  near(head.pan, 0, 0.2, 'pan at home');
  near(head.tilt, 0, 0.2, 'tilt at home');

  await cam.gotoPreset({ preset: 'door' });
  await sleep(100);
  await waitStill();
  head = headPosition();
  near(head.pan, toPan(0.2), 0.2, 'pan at the preset');
  near(head.tilt, toTilt(0.4), 0.2, 'tilt at the preset');

  assert.match(await faultOf(cam.setPreset({ presetName: 'door' })), /PresetExist|already exists/);
  await cam.removePreset({ presetToken: 'door' });
  assert.equal((await cam.getPresets()).door, undefined);
  assert.match(await faultOf(cam.gotoPreset({ preset: 'door' })), /NoToken|does not exist/);
  assert.match(await faultOf(cam.setHomePosition({ profileToken: 'profile_1' })), /CannotOverwriteHome|fixed/);
});

test('HTTP Digest alone works too', async () => {
  const cam = await connect('operator', 'op-secret', { useWSSecurity: false });
  const status = await cam.getStatus();
  assert.ok(status.position);
});

test('a wrong password is not authorised', async () => {
  const message = await faultOf(connect('operator', 'wrong'));
  assert.match(message, /NotAuthorized|401|not Authorized/i);
});

test('a User-level account reads but may not move', async () => {
  const cam = await connect('viewer', 'view-secret');
  assert.ok((await cam.getStatus()).position);
  const before = headPosition();
  assert.match(await faultOf(cam.absoluteMove({ x: -0.3, y: 0.3 })), /NotAuthorized|not Authorized/i);
  assert.match(await faultOf(cam.continuousMove({ x: 1, timeout: 1000 })),
    /NotAuthorized|not Authorized/i);
  await sleep(200);
  near(headPosition().pan, before.pan, 0.01, 'pan after refused moves');
});
