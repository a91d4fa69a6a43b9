// The direction of the page's imports, checked by `npm run lint`: no modules import each other in a
// circle, and the bridge (src/bridge/) imports nothing of the page outside itself, so that views
// reach hooks and stores and those reach the bridge, never the other way. Every relative import
// counts, type-only ones too: a circle of types still ties the modules together.
//
//   node scripts/check-imports.mjs [folder]   (default: src)
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const EXTENSIONS = ['.ts', '.tsx', '.mts', '.js', '.mjs'];

function source_files(dir) {
  const files = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) files.push(...source_files(path));
    else if (EXTENSIONS.some((e) => name.endsWith(e)) && !name.endsWith('.d.ts')) files.push(path);
  }
  return files;
}

function resolve_import(from, specifier, known) {
  const base = resolve(dirname(from), specifier);
  for (const candidate of [base, ...EXTENSIONS.map((e) => base + e), ...EXTENSIONS.map((e) => join(base, 'index' + e))]) {
    if (known.has(candidate)) return candidate;
  }
  return null;
}

/** The import graph of the modules under `root`: file → the files it imports. */
export function import_graph(root) {
  const files = source_files(resolve(root));
  const known = new Set(files);
  const graph = new Map();
  for (const file of files) {
    const info = ts.preProcessFile(readFileSync(file, 'utf8'), true, true);
    const targets = new Set();
    for (const { fileName } of info.importedFiles) {
      if (!fileName.startsWith('.')) continue;
      const target = resolve_import(file, fileName, known);
      if (target) targets.add(target);
    }
    graph.set(file, [...targets].sort());
  }
  return graph;
}

/**
 * The strongly connected groups of more than one module (or a module that imports itself), each
 * as paths relative to `root`, with one cycle through the group to show.
 */
export function find_cycles(root) {
  root = resolve(root);
  const graph = import_graph(root);
  // Tarjan's algorithm, iteratively so that deep graphs do not overflow the stack.
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const on_stack = new Set();
  const groups = [];
  for (const start of graph.keys()) {
    if (index.has(start)) continue;
    const work = [[start, 0]];
    index.set(start, counter);
    low.set(start, counter++);
    stack.push(start);
    on_stack.add(start);
    while (work.length) {
      const frame = work[work.length - 1];
      const [node, i] = frame;
      const next = graph.get(node)[i];
      if (next !== undefined) {
        frame[1]++;
        if (!index.has(next)) {
          index.set(next, counter);
          low.set(next, counter++);
          stack.push(next);
          on_stack.add(next);
          work.push([next, 0]);
        } else if (on_stack.has(next)) {
          low.set(node, Math.min(low.get(node), index.get(next)));
        }
        continue;
      }
      work.pop();
      if (work.length) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(node)));
      }
      if (low.get(node) === index.get(node)) {
        const group = [];
        let member;
        do {
          member = stack.pop();
          on_stack.delete(member);
          group.push(member);
        } while (member !== node);
        if (group.length > 1 || graph.get(node).includes(node)) groups.push(group);
      }
    }
  }
  return groups.map((group) => {
    const members = new Set(group);
    const first = group.sort()[0];
    return { modules: group.map((f) => relative(root, f)), cycle: shortest_cycle(graph, members, first).map((f) => relative(root, f)) };
  });
}

/** The shortest way from `start` back to itself inside `members`, by breadth-first search. */
function shortest_cycle(graph, members, start) {
  const previous = new Map();
  const queue = [start];
  while (queue.length) {
    const node = queue.shift();
    for (const next of graph.get(node)) {
      if (!members.has(next)) continue;
      if (next === start) {
        const path = [node];
        while (path[0] !== start) path.unshift(previous.get(path[0]));
        return [...path, start];
      }
      if (!previous.has(next)) {
        previous.set(next, node);
        queue.push(next);
      }
    }
  }
  return [start];
}

/** Imports from a module under `root`/bridge to one outside it, as [importer, imported]; tests aside. */
export function bridge_imports_outside(root) {
  root = resolve(root);
  const bridge = join(root, 'bridge') + sep;
  const found = [];
  for (const [file, targets] of import_graph(root)) {
    if (!file.startsWith(bridge) || /\.test\.[^.]+$/.test(file)) continue;
    for (const target of targets) if (!target.startsWith(bridge)) found.push([relative(root, file), relative(root, target)]);
  }
  return found;
}

/** Every fault, one line each; empty when the imports run one way. */
export function import_faults(root) {
  return [
    ...find_cycles(root).map(({ modules, cycle }) => `${modules.length} modules import each other in a circle, e.g. ${cycle.join(' → ')}`),
    ...bridge_imports_outside(root).map(([file, target]) => `${file} imports ${target}: the bridge imports only the bridge`),
  ];
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ?? fileURLToPath(new URL('../src', import.meta.url));
  const faults = import_faults(root);
  for (const fault of faults) console.error(`imports: ${fault}`);
  process.exit(faults.length ? 1 : 0);
}
