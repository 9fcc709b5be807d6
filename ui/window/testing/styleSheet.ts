// The window's style sheets read as data, for tests that check what they say: the
// colours of the light and dark appearance (the custom properties of `:root`, the dark
// ones inside `@media (prefers-color-scheme: dark)`), a rule's declarations by its
// selector, and the contrast of two colours as WCAG 2 defines it.

import { readFileSync } from "node:fs";

export type Theme = "light" | "dark";

/** A colour with its alpha, channels 0–255, alpha 0–1. */
export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

interface Rule {
  selectors: string[];
  declarations: Map<string, string>;
  /** The @media condition the rule sits in, if any. */
  media: string | null;
}

function declarations(body: string): Map<string, string> {
  const found = new Map<string, string>();
  for (const part of body.split(";")) {
    const colon = part.indexOf(":");
    if (colon < 0) continue;
    found.set(part.slice(0, colon).trim(), part.slice(colon + 1).trim());
  }
  return found;
}

/** The rules of a sheet, one level of @media deep (all the window's sheets use). */
export function parseRules(css: string): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const rules: Rule[] = [];
  let media: string | null = null;
  let at = 0;
  while (at < text.length) {
    const open = text.indexOf("{", at);
    const close = text.indexOf("}", at);
    if (close >= 0 && (open < 0 || close < open)) {
      media = null; // the end of an @media block
      at = close + 1;
      continue;
    }
    if (open < 0) break;
    const head = text.slice(at, open).trim();
    if (head.startsWith("@media")) {
      media = head.slice("@media".length).trim();
      at = open + 1;
      continue;
    }
    const end = text.indexOf("}", open);
    if (head.startsWith("@keyframes")) {
      // Skip the nested frames and the block's own end.
      let depth = 1;
      let i = open + 1;
      for (; i < text.length && depth > 0; i++) {
        if (text[i] === "{") depth++;
        else if (text[i] === "}") depth--;
      }
      at = i;
      continue;
    }
    rules.push({ selectors: head.split(",").map((s) => s.trim()), declarations: declarations(text.slice(open + 1, end)), media });
    at = end + 1;
  }
  return rules;
}

export class StyleSheets {
  readonly #rules: Rule[];

  constructor(files: readonly URL[]) {
    this.#rules = files.flatMap((file) => parseRules(readFileSync(file, "utf8")));
  }

  /** The custom properties of an appearance: the light ones, overlaid by the dark ones in dark. */
  properties(theme: Theme): Map<string, string> {
    const props = new Map<string, string>();
    for (const rule of this.#rules) {
      if (!rule.selectors.includes(":root")) continue;
      const dark = rule.media !== null && /prefers-color-scheme:\s*dark/.test(rule.media);
      if (rule.media !== null && !dark) continue;
      if (dark && theme === "light") continue;
      for (const [name, value] of rule.declarations) if (name.startsWith("--")) props.set(name, value);
    }
    return props;
  }

  /** A declaration of the rule written for exactly this selector (the last one outside @media wins). */
  declared(selector: string, property: string): string {
    let value: string | undefined;
    for (const rule of this.#rules) {
      if (rule.media === null && rule.selectors.includes(selector) && rule.declarations.has(property)) {
        value = rule.declarations.get(property);
      }
    }
    if (value === undefined) throw new Error(`no ${property} declared for ${selector}`);
    return value;
  }

  /** A colour value with its var() references resolved in an appearance. */
  colour(value: string, theme: Theme): Rgba {
    const props = this.properties(theme);
    let text = value.trim();
    for (let depth = 0; text.startsWith("var("); depth++) {
      const name = /^var\(\s*(--[\w-]+)\s*\)$/.exec(text)?.[1];
      const next = name ? props.get(name) : undefined;
      if (!next || depth > 8) throw new Error(`cannot resolve ${value}`);
      text = next;
    }
    return parseColour(text);
  }
}

export function parseColour(text: string): Rgba {
  const hex = /^#([0-9a-f]{6})$/i.exec(text);
  if (hex) {
    const n = parseInt(hex[1], 16);
    return { r: n >> 16, g: (n >> 8) & 255, b: n & 255, a: 1 };
  }
  const rgba = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(text);
  if (rgba) return { r: Number(rgba[1]), g: Number(rgba[2]), b: Number(rgba[3]), a: rgba[4] === undefined ? 1 : Number(rgba[4]) };
  throw new Error(`not a colour this test reads: ${text}`);
}

/** `top` painted over `below` (which must be opaque). */
export function over(top: Rgba, below: Rgba): Rgba {
  const mix = (a: number, b: number) => a * top.a + b * (1 - top.a);
  return { r: mix(top.r, below.r), g: mix(top.g, below.g), b: mix(top.b, below.b), a: 1 };
}

function luminance({ r, g, b }: Rgba): number {
  const linear = (channel: number) => {
    const c = channel / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/** The WCAG 2 contrast ratio of two opaque colours, 1 to 21. */
export function contrast(a: Rgba, b: Rgba): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

export const hex = ({ r, g, b }: Rgba): string => "#" + [r, g, b].map((c) => Math.round(c).toString(16).padStart(2, "0")).join("");
