import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const here = path.dirname(new URL(import.meta.url).pathname);

/** The modules of this folder (tests left out) and the modules of it each one imports, type imports included. */
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of readdirSync(here)) {
    if (!/\.tsx?$/.test(file) || /\.test\.tsx?$/.test(file)) continue;
    const source = readFileSync(path.join(here, file), "utf8");
    const targets = [...source.matchAll(/^(?:import|export)\b[^;]*?\bfrom\s+"\.\/([^"]+)"/gms)].map(([, name]) =>
      name.replace(/\.tsx?$/, ""),
    );
    graph.set(file.replace(/\.tsx?$/, ""), [...new Set(targets)]);
  }
  return graph;
}

/** One circle of imports, as the list of modules around it, or null when there is none. */
function findCircle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, "open" | "done">();
  const trail: string[] = [];
  const visit = (module: string): string[] | null => {
    if (state.get(module) === "done") return null;
    if (state.get(module) === "open") return [...trail.slice(trail.indexOf(module)), module];
    state.set(module, "open");
    trail.push(module);
    for (const target of graph.get(module) ?? []) {
      const circle = visit(target);
      if (circle) return circle;
    }
    trail.pop();
    state.set(module, "done");
    return null;
  };
  for (const module of graph.keys()) {
    const circle = visit(module);
    if (circle) return circle;
  }
  return null;
}

describe("the practice core's imports", () => {
  it("sees the imports that make the graph (the reader is not blind)", () => {
    const graph = importGraph();
    expect(graph.get("engine")).toContain("records");
    expect(graph.get("history")).toContain("records");
    expect(
      findCircle(
        new Map([
          ["a", ["b"]],
          ["b", ["c"]],
          ["c", ["a"]],
        ]),
      ),
    ).toEqual(["a", "b", "c", "a"]);
  });

  it("go round in no circle", () => {
    expect(findCircle(importGraph())).toBeNull();
  });
});
