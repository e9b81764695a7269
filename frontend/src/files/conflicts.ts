// Items that already exist at the target: the user chooses once per item, or once for all.

export type ConflictAction = "overwrite" | "skip" | "rename";

export interface ConflictChoice {
  action: ConflictAction;
  applyToAll: boolean;
}

export interface PlannedItem<T> {
  item: T;
  // The name at the target; null keeps the item's own name.
  destName: string | null;
}

// "report.txt" taken becomes "report (1).txt", then "report (2).txt"; names without an
// extension, and names starting with a dot, get the number at the end.
export function uniqueName(name: string, taken: Set<string>): string {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 1; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// Plans a transfer of items into a folder holding `existing` names: items without a conflict
// go as they are; for each conflict `ask` is called until a choice applies to all. Answers
// null when `ask` answers null (the user cancelled the whole transfer).
export async function planTransfer<T>(
  items: T[],
  nameOf: (item: T) => string,
  existing: Iterable<string>,
  ask: (name: string, item: T) => Promise<ConflictChoice | null>,
): Promise<PlannedItem<T>[] | null> {
  const taken = new Set(existing);
  const plan: PlannedItem<T>[] = [];
  let standing: ConflictAction | null = null;
  for (const item of items) {
    const name = nameOf(item);
    if (!taken.has(name)) {
      taken.add(name);
      plan.push({ item, destName: null });
      continue;
    }
    let action: ConflictAction | null = standing;
    if (action === null) {
      const choice = await ask(name, item);
      if (choice === null) return null;
      action = choice.action;
      if (choice.applyToAll) standing = action;
    }
    if (action === "skip") continue;
    if (action === "overwrite") {
      plan.push({ item, destName: null });
      continue;
    }
    const renamed = uniqueName(name, taken);
    taken.add(renamed);
    plan.push({ item, destName: renamed });
  }
  return plan;
}
