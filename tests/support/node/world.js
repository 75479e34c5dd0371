// SPDX-License-Identifier: LGPL-2.1-or-later
// What the Node tests share: a private bus's configuration in the role of the system bus, the
// children they start (ended by the test's own cleanup) and the first line a child prints.
'use strict';
const { spawn } = require('node:child_process');
const readline = require('node:readline');

function busConfig(dir) {
  return `<busconfig><type>system</type><listen>unix:path=${dir}/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/>
<allow send_type="error"/><allow receive_type="method_call"/><allow receive_type="signal"/>
<allow receive_type="method_return"/><allow receive_type="error"/></policy></busconfig>`;
}

// A start(command, args, env) that records each child in world.children.
function starter(world) {
  return (command, args, env) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    world.children.push(child);
    return child;
  };
}

// The first line the child prints that matches pattern.
function firstLine(child, pattern) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no line matching ${pattern}`)), 10000);
    lines.on('line', (line) => {
      const match = line.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.on('exit', (code) => reject(new Error(`${child.spawnargs[0]} exited with ${code}`)));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

module.exports = { busConfig, starter, firstLine, sleep };
