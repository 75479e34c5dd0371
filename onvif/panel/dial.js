// SPDX-License-Identifier: LGPL-2.1-or-later
// The live view of one head on an SVG dial: the pan as the heading (0° up, clockwise), the
// tilt as the distance from the rim (the rim is the lowest tilt, the centre the highest),
// the zoom as the field-of-view wedge, the pan limits as an arc, and presets as marks.

const RIM = 110;
const SVG = 'http://www.w3.org/2000/svg';

function polar(angleDeg, r) {
  const a = (angleDeg * Math.PI) / 180;
  return [r * Math.sin(a), -r * Math.cos(a)];
}

function arc(fromDeg, toDeg, r) {
  const [x1, y1] = polar(fromDeg, r);
  const [x2, y2] = polar(toDeg, r);
  const large = Math.abs(toDeg - fromDeg) > 180 ? 1 : 0;
  return `M ${x1.toFixed(2)} ${y1.toFixed(2)} A ${r} ${r} 0 ${large} 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

export class Dial {
  constructor(svg) {
    this.svg = svg;
    this.limits = null;
    this.marks = new Map();  // preset name -> {pan, tilt}
  }

  setLimits(limits) {
    this.limits = limits;
    const path = this.svg.querySelector('.limits');
    if (!limits || limits.pan_max - limits.pan_min >= 360) {
      path.setAttribute('d', '');
      return;
    }
    path.setAttribute('d', arc(limits.pan_min, limits.pan_max, RIM + 6));
  }

  radiusFor(tilt) {
    const l = this.limits ?? { tilt_min: -90, tilt_max: 90 };
    const span = l.tilt_max - l.tilt_min || 1;
    const f = Math.min(1, Math.max(0, (tilt - l.tilt_min) / span));
    return RIM * (1 - f * 0.9);
  }

  // status: {pan, tilt, zoom, hfov, moving}
  update(status) {
    const r = this.radiusFor(status.tilt);
    const [x, y] = polar(status.pan, r);
    const head = this.svg.querySelector('.head');
    head.setAttribute('cx', x.toFixed(2));
    head.setAttribute('cy', y.toFixed(2));
    const heading = this.svg.querySelector('.heading');
    const [hx, hy] = polar(status.pan, RIM);
    heading.setAttribute('x2', hx.toFixed(2));
    heading.setAttribute('y2', hy.toFixed(2));
    // No field of view from the status cache: the usual 60° lens divided by the zoom.
    const fov = status.hfov > 0 ? status.hfov : 60 / Math.max(1, status.zoom);
    const half = Math.min(fov, 359) / 2;
    const [ax, ay] = polar(status.pan - half, RIM);
    const [bx, by] = polar(status.pan + half, RIM);
    const large = half * 2 > 180 ? 1 : 0;
    this.svg.querySelector('.fov').setAttribute('d',
      `M 0 0 L ${ax.toFixed(2)} ${ay.toFixed(2)} A ${RIM} ${RIM} 0 ${large} 1 ${bx.toFixed(2)} ${by.toFixed(2)} Z`);
    this.svg.classList.toggle('moving', !!status.moving);
  }

  setMark(name, pan, tilt) {
    this.marks.set(name, { pan, tilt });
    this.drawMarks();
  }

  keepMarks(names) {
    for (const name of [...this.marks.keys()]) if (!names.includes(name)) this.marks.delete(name);
    this.drawMarks();
  }

  drawMarks() {
    const g = this.svg.querySelector('.marks');
    g.replaceChildren();
    for (const [name, at] of this.marks) {
      const [x, y] = polar(at.pan, this.radiusFor(at.tilt));
      const dot = document.createElementNS(SVG, 'circle');
      dot.setAttribute('class', 'mark');
      dot.setAttribute('r', '4');
      dot.setAttribute('cx', x.toFixed(2));
      dot.setAttribute('cy', y.toFixed(2));
      const label = document.createElementNS(SVG, 'text');
      label.setAttribute('class', 'mark-label');
      label.setAttribute('x', (x + 6).toFixed(2));
      label.setAttribute('y', (y - 5).toFixed(2));
      label.textContent = name;
      g.append(dot, label);
    }
  }
}
