// SPDX-License-Identifier: LGPL-2.1-or-later
// The panel page: one card per channel with its live view (pushed over /api/events), the
// joystick and arrow keys, go-to, home, presets and tours; STOP ALL; the error banner and
// the event log.
import { openSession, get, post, channelPath, ApiError } from './api.js';
import { Dial } from './dial.js';
import { Drive, attachJoystick, attachKeys } from './joystick.js';

const $ = (selector, root = document) => root.querySelector(selector);
const cards = new Map();  // channel -> card state
let session = null;

// What the page measured, read by the browser test (and handy in the console).
const metrics = { statusFrames: [], stops: [] };
window.velmoraPanel = { metrics, cards };

function banner(text) {
  const b = $('#banner');
  b.textContent = text;
  b.hidden = !text;
}

function log(text, isError = false) {
  const li = document.createElement('li');
  const time = new Date().toLocaleTimeString();
  li.textContent = `${time}  ${text}`;
  if (isError) li.className = 'error';
  const list = $('#log');
  list.prepend(li);
  while (list.children.length > 200) list.lastChild.remove();
}

function fail(what, error) {
  const text = `${what}: ${error.message}`;
  banner(text);
  log(text, true);
}

// Runs an API call for an action of the person at the panel; failures go to the banner.
async function act(what, fn) {
  try {
    const result = await fn();
    banner('');
    return result;
  } catch (error) {
    fail(what, error);
    return null;
  }
}

const fmt = (v, digits = 1) => (typeof v === 'number' ? v.toFixed(digits) : '–');

function showStatus(card, s) {
  if (s.error) {
    $('.motion', card.el).textContent = 'no status: ' + s.error;
    return;
  }
  card.status = s;
  card.dial.update(s);
  $('.pan', card.el).textContent = fmt(s.pan) + '°';
  $('.tilt', card.el).textContent = fmt(s.tilt) + '°';
  $('.zoom', card.el).textContent = fmt(s.zoom, 2) + '×';
  const fov = s.hfov > 0 ? s.hfov : 60 / Math.max(1, s.zoom);
  $('.hfov', card.el).textContent = fmt(fov) + '°';
  const motion = $('.motion', card.el);
  motion.textContent = s.moving ? 'moving' : 'still';
  motion.classList.toggle('moving', !!s.moving);
  if (s.touring) motion.textContent += ' (tour)';
  $('.preset', card.el).textContent = s.preset ?? '–';
  if (s.preset && !s.moving) card.dial.setMark(s.preset, s.pan, s.tilt);
  for (const li of card.el.querySelectorAll('.preset-list li')) {
    li.classList.toggle('current', li.dataset.name === s.preset);
  }
  card.el.dataset.moving = s.moving ? 'true' : 'false';
}

function connectEvents() {
  const url = `ws://${location.host}/api/events`;
  const ws = new WebSocket(url);
  const link = $('#link');
  ws.onopen = () => {
    link.textContent = 'live';
    link.className = 'link on';
  };
  ws.onmessage = (event) => {
    const frame = JSON.parse(event.data);
    const card = cards.get(frame.channel);
    if (!card) return;
    if (frame.type === 'status') {
      if (frame.moving) metrics.statusFrames.push({ channel: frame.channel, at: performance.now() });
      if (frame.coordinator_running === false) banner('The Coordinator is not running: the heads cannot move.');
      showStatus(card, frame);
    } else if (frame.type === 'event') {
      log(`channel ${frame.channel}: ${frame.event === 'started' ? 'started moving' : 'stopped'} at pan ${fmt(frame.pan)}°, tilt ${fmt(frame.tilt)}°, zoom ${fmt(frame.zoom, 2)}×`);
    }
  };
  ws.onclose = () => {
    link.textContent = 'offline';
    link.className = 'link off';
    setTimeout(connectEvents, 1000);
  };
}

async function loadPresets(card) {
  const result = await act(`Presets of channel ${card.channel}`, () => get(channelPath(card.channel, 'presets')));
  if (!result) return;
  const list = $('.preset-list', card.el);
  list.replaceChildren();
  for (const preset of result.presets) {
    const li = document.createElement('li');
    li.dataset.name = preset.name;
    const tick = document.createElement('input');
    tick.type = 'checkbox';
    tick.className = 'pick';
    tick.title = 'In the tour';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = preset.number ? `${preset.number}. ${preset.name}` : preset.name;
    const go = document.createElement('button');
    go.type = 'button';
    go.className = 'go';
    go.textContent = 'Go';
    go.onclick = () => act(`Go to preset ${preset.name}`, async () => {
      await post(channelPath(card.channel, 'presets/goto'), { name: preset.name, speed: card.speedPercent() });
      log(`channel ${card.channel}: going to preset ${preset.name}`);
    });
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'remove';
    remove.textContent = 'Remove';
    remove.onclick = () => act(`Remove preset ${preset.name}`, async () => {
      await post(channelPath(card.channel, 'presets/remove'), { name: preset.name });
      log(`channel ${card.channel}: removed preset ${preset.name}`);
      await loadPresets(card);
    });
    li.append(tick, name, go, remove);
    list.append(li);
  }
  card.dial.keepMarks(result.presets.map((p) => p.name));
}

function buildCard(channel, limits) {
  const el = $('#channel-template').content.firstElementChild.cloneNode(true);
  el.dataset.channel = channel;
  el.tabIndex = -1;
  $('.number', el).textContent = channel;
  const card = { channel, el, limits, dial: new Dial($('.dial', el)), status: null };
  card.dial.setLimits(limits);
  const speedInput = $('.speed-input', el);
  card.speedPercent = () => Number(speedInput.value);
  speedInput.oninput = () => { $('.speed-out', el).textContent = speedInput.value + ' %'; };

  const path = (what) => channelPath(channel, what);
  const timeout = session.move_timeout_ms;
  const drive = new Drive({
    speed: () => card.speedPercent() / 100,
    send: (v) => post(path('continuous'), { pan: v.pan, tilt: v.tilt, timeout_ms: timeout }).then(
      () => banner(''), (error) => { if (drive.held) fail(`Move channel ${channel}`, error); }),
    stop: () => {
      const released = performance.now();
      post(path('stop')).then(
        () => metrics.stops.push({ channel, released, answered: performance.now() }),
        (error) => fail(`Stop channel ${channel}`, error));
    },
  });
  card.drive = drive;
  attachJoystick($('.joystick', el), drive);
  attachKeys(el, drive);

  $('.home', el).onclick = () => act(`Home channel ${channel}`, async () => {
    await post(path('home'), { speed: card.speedPercent() });
    log(`channel ${channel}: going home`);
  });
  $('.stop', el).onclick = () => act(`Stop channel ${channel}`, () => post(path('stop')));
  const goto = $('.goto', el);
  if (limits) {
    for (const [name, min, max] of [['pan', limits.pan_min, limits.pan_max], ['tilt', limits.tilt_min, limits.tilt_max], ['zoom', limits.zoom_min, limits.zoom_max]]) {
      goto.elements[name].min = min;
      goto.elements[name].max = max;
      goto.elements[name].value = name === 'zoom' ? min : 0;
    }
  }
  goto.onsubmit = (event) => {
    event.preventDefault();
    const f = goto.elements;
    const body = { pan: Number(f.pan.value), tilt: Number(f.tilt.value), zoom: Number(f.zoom.value), speed: Number(f.speed.value) };
    act(`Go to position on channel ${channel}`, async () => {
      await post(path('absolute'), body);
      log(`channel ${channel}: going to pan ${body.pan}°, tilt ${body.tilt}°, zoom ${body.zoom}×`);
    });
  };
  const save = $('.save', el);
  save.onsubmit = (event) => {
    event.preventDefault();
    const name = save.elements.name.value.trim();
    act(`Save preset ${name}`, async () => {
      await post(path('presets'), { name });
      if (card.status) card.dial.setMark(name, card.status.pan, card.status.tilt);
      log(`channel ${channel}: saved preset ${name}`);
      save.reset();
      await loadPresets(card);
    });
  };
  const tour = $('.tour', el);
  tour.onsubmit = (event) => {
    event.preventDefault();
    const presets = [...el.querySelectorAll('.preset-list li')].filter((li) => $('.pick', li).checked).map((li) => li.dataset.name);
    if (presets.length === 0) {
      banner('Tick the presets of the tour first.');
      return;
    }
    const body = { presets, dwell_ms: Math.round(Number(tour.elements.dwell.value) * 1000), loop: tour.elements.loop.checked, speed: card.speedPercent() };
    act(`Tour on channel ${channel}`, async () => {
      await post(path('tour'), body);
      log(`channel ${channel}: tour of ${presets.join(', ')}${body.loop ? ' (looping)' : ''}`);
    });
  };
  $('.tour-stop', el).onclick = () => act(`End the tour of channel ${channel}`, async () => {
    await post(path('tour/stop'));
    log(`channel ${channel}: tour ended`);
  });
  cards.set(channel, card);
  $('#channels').append(el);
  return card;
}

async function stopAll() {
  for (const card of cards.values()) {
    card.drive.drop();
  }
  await act('STOP ALL', async () => {
    await post('stop');
    log('stopped every channel');
  });
}

async function main() {
  try {
    session = await openSession();
  } catch (error) {
    banner(error instanceof ApiError ? error.message : String(error));
    return;
  }
  $('#who').textContent = `${session.user} (${session.level})`;
  document.body.dataset.level = session.level;
  $('#stop-all').onclick = stopAll;
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') stopAll();
  });
  const channels = await act('Channels', () => get('channels'));
  if (!channels) return;
  for (const c of channels.channels) {
    const card = buildCard(c.channel, c.limits);
    loadPresets(card);
  }
  if (session.level === 'User') log(`logged in as ${session.user}: this account may watch but not move the heads`);
  connectEvents();
  document.body.dataset.ready = 'true';
}

main();
