// SPDX-License-Identifier: LGPL-2.1-or-later
// The joystick and the arrow keys: a held move is a continuous move with a short bound (the
// dead-man timeout the daemon gives, at most 1 s) renewed every RENEW_MS while held, so a
// closed tab, a lost network or a frozen page stops the head when the bound runs out.
// Release sends a stop at once.

export const RENEW_MS = 150;

export class Drive {
  // send(vector) starts or renews a continuous move; stop() stops the head.
  constructor({ send, stop, speed }) {
    this.send = send;
    this.stopHead = stop;
    this.speed = speed;  // () -> 0..1
    this.vector = null;
    this.timer = null;
  }

  hold(pan, tilt) {
    const wasHeld = this.vector !== null;
    this.vector = { pan, tilt };
    if (!wasHeld) {
      this.renew();
      this.timer = setInterval(() => this.renew(), RENEW_MS);
    }
  }

  renew() {
    if (!this.vector) return;
    const s = this.speed();
    const round = (v) => Math.round(Math.max(-1, Math.min(1, v * s)) * 1000) / 1000;
    const pan = round(this.vector.pan), tilt = round(this.vector.tilt);
    if (pan === 0 && tilt === 0) return;
    this.send({ pan, tilt });
  }

  release() {
    if (this.vector === null) return;
    this.vector = null;
    clearInterval(this.timer);
    this.timer = null;
    this.stopHead();
  }

  // Ends holding without a stop of its own (STOP ALL sends one for every channel).
  drop() {
    this.vector = null;
    clearInterval(this.timer);
    this.timer = null;
  }

  get held() {
    return this.vector !== null;
  }
}

// Pointer (mouse, pen, touch) on the joystick element.
export function attachJoystick(element, drive) {
  const knob = element.querySelector('.knob');
  let pointer = null;
  const place = (event) => {
    const box = element.getBoundingClientRect();
    const radius = box.width / 2;
    let dx = (event.clientX - box.left - radius) / radius;
    let dy = (event.clientY - box.top - radius) / radius;
    const length = Math.hypot(dx, dy);
    if (length > 1) {
      dx /= length;
      dy /= length;
    }
    knob.style.transform = `translate(${dx * radius * 0.66}px, ${dy * radius * 0.66}px)`;
    // Up on the screen is tilting up.
    drive.hold(dx, -dy);
  };
  const end = () => {
    if (pointer === null) return;
    pointer = null;
    element.classList.remove('held');
    knob.style.transform = '';
    drive.release();
  };
  element.addEventListener('pointerdown', (event) => {
    if (pointer !== null) return;
    pointer = event.pointerId;
    element.setPointerCapture(pointer);
    element.classList.add('held');
    element.focus();
    place(event);
    event.preventDefault();
  });
  element.addEventListener('pointermove', (event) => {
    if (event.pointerId === pointer) place(event);
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
    element.addEventListener(type, (event) => {
      if (event.pointerId === pointer) end();
    });
  }
  return end;
}

const KEYS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] };

// Arrow keys while target (a channel's card) has the focus.
export function attachKeys(target, drive) {
  const down = new Set();
  const apply = () => {
    if (down.size === 0) {
      drive.release();
      return;
    }
    let pan = 0, tilt = 0;
    for (const key of down) {
      pan += KEYS[key][0];
      tilt += KEYS[key][1];
    }
    if (pan === 0 && tilt === 0) {
      drive.release();
      return;
    }
    drive.hold(pan, tilt);
  };
  target.addEventListener('keydown', (event) => {
    if (!(event.key in KEYS) || event.target.matches('input, select, textarea')) return;
    event.preventDefault();
    if (!down.has(event.key)) {
      down.add(event.key);
      apply();
    }
  });
  target.addEventListener('keyup', (event) => {
    if (!down.delete(event.key)) return;
    apply();
  });
  target.addEventListener('focusout', () => {
    if (down.size) {
      down.clear();
      apply();
    }
  });
}
