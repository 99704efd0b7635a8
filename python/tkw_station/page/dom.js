// Elements made from data, never from markup: every text a station, a
// label or a modem gave lands as a text node, so none of it can become an
// element, an attribute or a script.

const SVG = "http://www.w3.org/2000/svg";

export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  return filled(node, attributes, children);
}

export function svg(tag, attributes = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  return filled(node, attributes, children);
}

function filled(node, attributes, children) {
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    // A style attribute is what the page's policy refuses: sizes go
    // through the style object instead.
    if (name === "style") throw new Error("no style attribute");
    node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function replaced(parent, ...children) {
  parent.replaceChildren(...children.filter((c) => c !== null && c !== undefined));
  return parent;
}

export function text(id, value) {
  document.getElementById(id).textContent = value === null || value === undefined ? "–" : String(value);
}

// "2024-05-02T14:03:11.250000Z" as the operator's clock says it.
export function when(utc) {
  if (!utc) return "–";
  const moment = new Date(utc);
  if (Number.isNaN(moment.getTime())) return String(utc);
  const today = new Date();
  const time = moment.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return moment.toDateString() === today.toDateString() ? time : moment.toLocaleDateString() + " " + time;
}
