// Saves keyed by a name (a scene id), one at a time per key, in the order
// they were asked for, so the core's file ends with the newest edit. A save
// asked for while one is on its way waits; a newer one replaces it while it
// waits (each carries the whole list, so nothing is lost). A reply is handed
// on only when no newer save of its key waits, so an older reply never
// replaces a newer edit on screen; `stored` hears every reply, superseded or
// not, as the record of what the other side holds. A failure says whether a
// newer save waits, which carries the failed edit too.
export interface SerialSavesHooks<V, R> {
  save(key: string, value: V): Promise<R>;
  saved?(key: string, reply: R): void;
  stored?(key: string, reply: R): void;
  failed?(key: string, error: unknown, superseded: boolean): void;
}

interface Lane<V> {
  running: boolean;
  waiting: { value: V } | null;
  idle: Promise<void>;
  settle: () => void;
}

export function createSerialSaves<V, R>(hooks: SerialSavesHooks<V, R>) {
  const lanes = new Map<string, Lane<V>>();

  async function run(key: string, lane: Lane<V>) {
    lane.running = true;
    while (lane.waiting) {
      const { value } = lane.waiting;
      lane.waiting = null;
      try {
        const reply = await hooks.save(key, value);
        hooks.stored?.(key, reply);
        if (!lane.waiting) hooks.saved?.(key, reply);
      } catch (error) {
        hooks.failed?.(key, error, lane.waiting !== null);
      }
    }
    lane.running = false;
    lanes.delete(key);
    lane.settle();
  }

  return {
    save(key: string, value: V): void {
      let lane = lanes.get(key);
      if (!lane) {
        let settle = () => {};
        const idle = new Promise<void>((resolve) => (settle = resolve));
        lane = { running: false, waiting: null, idle, settle };
        lanes.set(key, lane);
      }
      lane.waiting = { value };
      if (!lane.running) void run(key, lane);
    },
    pending(key: string): boolean {
      return lanes.has(key);
    },
    // Resolves once every save of the key has answered.
    idle(key: string): Promise<void> {
      return lanes.get(key)?.idle ?? Promise.resolve();
    },
  };
}
