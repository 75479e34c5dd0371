// SPDX-License-Identifier: LGPL-2.1-or-later
// The panel's JSON API (docs/panel.md): requests with the session's CSRF token, and every
// failure turned into an Error whose message says what happened in words.

let csrfToken = '';

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// What a failure means to the person at the panel.
function words(status, code, message) {
  switch (code) {
    case 'not_running':
      return 'The Coordinator is not running. ' + message;
    case 'refused':
      return message;  // "Refused by the Coordinator: ..."
    case 'not_authorised':
      return message;  // "Not authorised: this needs an account of level Operator ..."
    case 'csrf':
      return 'The session expired: reload the page. (' + message + ')';
    default:
      break;
  }
  if (status === 401) return 'Not logged in (or the password is wrong): reload the page to log in.';
  if (status === 403) return 'Not authorised: ' + message;
  return message || `The camera answered ${status}`;
}

async function call(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin', cache: 'no-store' };
  if (method === 'POST') {
    init.headers['Content-Type'] = 'application/json';
    init.headers['X-CSRF-Token'] = csrfToken;
    init.body = JSON.stringify(body ?? {});
  }
  let response;
  try {
    response = await fetch('/api/' + path, init);
  } catch (e) {
    throw new ApiError(0, 'network', 'The camera cannot be reached: ' + e.message);
  }
  let json = {};
  try {
    json = await response.json();
  } catch {
    json = {};
  }
  if (!response.ok) {
    throw new ApiError(response.status, json.error || '', words(response.status, json.error, json.message));
  }
  return json;
}

export async function openSession() {
  const session = await call('GET', 'session');
  csrfToken = session.csrf_token;
  return session;
}

export const get = (path) => call('GET', path);
export const post = (path, body) => call('POST', path, body);
export const channelPath = (channel, what) => `channels/${channel}/${what}`;
