// The station's interface, with its token. On loopback reading needs none;
// a change always does, and everything does from beyond loopback: the first
// 401 asks the operator once, and the token is kept for this tab only
// (sessionStorage), never in a cookie or a file.

const KEY = "tkw-station-token";
let asking = null;

export function token() {
  return sessionStorage.getItem(KEY);
}

export function headers(extra = {}) {
  const given = token();
  return given ? { ...extra, Authorization: "Bearer " + given } : extra;
}

// Resolves once the operator has given a token.
export function askToken(reason) {
  if (asking) return asking;
  const dialog = document.getElementById("token-dialog");
  const form = document.getElementById("token-form");
  const field = document.getElementById("token-field");
  document.getElementById("token-said").textContent = reason || "";
  asking = new Promise((resolve) => {
    const done = (event) => {
      event.preventDefault();
      const value = field.value.trim();
      if (!value) return;
      sessionStorage.setItem(KEY, value);
      field.value = "";
      form.removeEventListener("submit", done);
      dialog.close();
      asking = null;
      resolve();
    };
    form.addEventListener("submit", done);
  });
  if (!dialog.open) dialog.showModal();
  field.focus();
  return asking;
}

export class Refusal extends Error {
  constructor(code, reason) {
    super(reason);
    this.code = code;
  }
}

// The JSON answer of a call; a refusal (its reason, as the station said it)
// otherwise. A 401 asks for the token and tries again.
export async function call(method, path, body) {
  // A change always needs the token: asked before, not after a refusal
  // the browser would log.
  if (method !== "GET" && !token()) await askToken("");
  for (;;) {
    const options = { method, headers: headers(), cache: "no-store" };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const response = await fetch(path, options);
    let data = null;
    try {
      data = await response.json();
    } catch (error) {
      data = null;
    }
    if (response.status === 401) {
      await askToken(token() ? "That token was refused." : "");
      continue;
    }
    if (!response.ok) {
      throw new Refusal(response.status, (data && data.error) || response.statusText);
    }
    return data;
  }
}
