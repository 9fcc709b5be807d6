// Counts how often given components render, through the instrumentation hook that
// React's renderer looks for when it loads. Import this module before react-dom.

interface Fiber {
  elementType: unknown;
  flags: number;
  child: Fiber | null;
  sibling: Fiber | null;
}

interface FiberRoot {
  current: Fiber;
}

// The renderer marks a fiber whose component function ran in this render.
const PERFORMED_WORK = 1;

const watched = new Map<unknown, { renders: number; seen: Set<Fiber> }>();

function visit(root: Fiber, onFiber: (fiber: Fiber) => void): void {
  const stack: Fiber[] = [root];
  while (stack.length > 0) {
    const fiber = stack.pop()!;
    onFiber(fiber);
    if (fiber.sibling) stack.push(fiber.sibling);
    if (fiber.child) stack.push(fiber.child);
  }
}

function onCommitFiberRoot(_renderer: number, root: FiberRoot): void {
  const current = new Map<unknown, Set<Fiber>>();
  for (const type of watched.keys()) current.set(type, new Set());
  visit(root.current, (fiber) => {
    const entry = watched.get(fiber.elementType);
    if (!entry) return;
    current.get(fiber.elementType)!.add(fiber);
    // A subtree the renderer did not touch keeps last commit's fiber objects, with
    // their old marks; only a fiber new to this commit can have rendered in it.
    if ((fiber.flags & PERFORMED_WORK) !== 0 && !entry.seen.has(fiber)) entry.renders++;
  });
  for (const [type, fibers] of current) watched.get(type)!.seen = fibers;
}

const target = globalThis as { __REACT_DEVTOOLS_GLOBAL_HOOK__?: unknown };
if (target.__REACT_DEVTOOLS_GLOBAL_HOOK__ === undefined) {
  target.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    isDisabled: false,
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    onCommitFiberRoot,
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
    onScheduleFiberRoot: () => {},
  };
}

/** Starts counting the renders of a component (the value that elements are made of). */
export function watchRenders(component: unknown): { count(): number; reset(): void } {
  if (!watched.has(component)) watched.set(component, { renders: 0, seen: new Set() });
  const entry = watched.get(component)!;
  return {
    count: () => entry.renders,
    reset: () => {
      entry.renders = 0;
    },
  };
}
