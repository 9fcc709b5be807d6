#!/usr/bin/env node
// The page and the native side declare the commands once each: the page's `Commands`
// interface (ui/core/bridge.ts) and the native command tables. This reads both and fails on
// any difference in command names, argument names, argument types or optionality.
//   node scripts/check-command-contract.mjs <command table JSON file or the dump program>
import { execFileSync } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const ts = createRequire(path.join(root, "ui/package.json"))("typescript");

/** How an argument's page type crosses the bridge, as the native ArgType names it. */
function wireType(typeNode, source) {
  const text = typeNode.getText(source).replace(/\s+/g, "");
  if (text === "string") return "string";
  if (text === "number") return "int32";
  if (text === "number[]") return "float_array";
  return "json"; // objects, lists of objects, booleans: handed over as JSON text
}

/** { name: { args: { arg: { type, optional } } } } from the page's `Commands` interface. */
function pageCommands(file) {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const commands = {};
  const visit = (node) => {
    if (ts.isInterfaceDeclaration(node) && node.name.text === "Commands") {
      for (const member of node.members) {
        const name = member.name.getText(source).replace(/^"|"$/g, "");
        const argsMember = member.type.members.find((m) => m.name.getText(source) === "args");
        const args = {};
        const argsType = argsMember.type;
        if (ts.isTypeLiteralNode(argsType)) {
          for (const arg of argsType.members) {
            args[arg.name.getText(source)] = { type: wireType(arg.type, source), optional: Boolean(arg.questionToken) };
          }
        } else if (argsType.getText(source) !== "NoArgs") {
          throw new Error(`${name}: its args must be written out or NoArgs, not ${argsType.getText(source)}`);
        }
        commands[name] = { args };
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return commands;
}

function nativeCommands(what) {
  const isProgram = (statSync(what).mode & 0o111) !== 0;
  return JSON.parse(
    isProgram ? execFileSync(what, { encoding: "utf8", env: { ...process.env, HOME: "/nonexistent" } }) : readFileSync(what, "utf8"),
  );
}

export function differences(page, native) {
  const found = [];
  for (const name of Object.keys(native)) if (!(name in page)) found.push(`${name}: registered natively, missing from the page's Commands`);
  for (const name of Object.keys(page)) if (!(name in native)) found.push(`${name}: in the page's Commands, not registered natively`);
  for (const name of Object.keys(page).filter((n) => n in native)) {
    const ours = page[name].args;
    const theirs = native[name].args;
    for (const arg of Object.keys(theirs)) if (!(arg in ours)) found.push(`${name}: argument "${arg}" is native only`);
    for (const arg of Object.keys(ours)) if (!(arg in theirs)) found.push(`${name}: argument "${arg}" is the page's only`);
    for (const arg of Object.keys(ours).filter((a) => a in theirs)) {
      if (ours[arg].type !== theirs[arg].type)
        found.push(`${name}.${arg}: the page sends ${ours[arg].type}, the native side reads ${theirs[arg].type}`);
      if (ours[arg].optional !== theirs[arg].optional)
        found.push(`${name}.${arg}: optional on ${ours[arg].optional ? "the page's side" : "the native side"} only`);
    }
  }
  return found;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const what = process.argv[2];
  if (!what) {
    console.error("usage: check-command-contract.mjs <command table JSON or dump program> [bridge.ts]");
    process.exit(2);
  }
  const page = pageCommands(process.argv[3] ?? path.join(root, "ui/core/bridge.ts"));
  const found = differences(page, nativeCommands(what));
  if (found.length) {
    console.error(`the page's Commands (ui/core/bridge.ts) and the native command tables differ:\n  ${found.join("\n  ")}`);
    process.exit(1);
  }
  console.log(`command contract: ${Object.keys(page).length} commands agree`);
}
