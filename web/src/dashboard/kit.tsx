// The dashboard's small component kit: cards, a single-choice toggle group, a switch, a badge,
// a tooltip, a popover and a searchable command list. Each keeps to the platform's own roles so
// the keyboard and assistive tools work as they would with native controls.
import {
  useEffect,
  useId,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { CheckIcon, cn } from "../shared";

export function Card({ className, children }: { className?: string; children: ReactNode }) {
  return <div className={cn("rounded-xl border bg-card text-card-foreground shadow-xs", className)}>{children}</div>;
}

export function Kbd({ children }: { children: ReactNode }) {
  return (
    <kbd className="inline-flex h-5 items-center rounded border bg-secondary px-1.5 font-mono text-[11px] font-medium text-foreground">
      {children}
    </kbd>
  );
}

export function Badge({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <span
      className={cn(
        "inline-flex items-center rounded-md border bg-secondary px-2 py-0.5 text-xs font-medium text-secondary-foreground",
        className,
      )}
    >
      {children}
    </span>
  );
}

// A single-choice group: the items behave as radio buttons (arrow keys move the choice).
// Choosing the item already chosen changes nothing.
export interface ToggleItem<T extends string> {
  value: T;
  label: string;
  icon?: ReactNode;
}

export function ToggleGroup<T extends string>({
  label,
  items,
  value,
  onValueChange,
  className,
}: {
  label: string;
  items: ReadonlyArray<ToggleItem<T>>;
  value: T;
  onValueChange(value: T): void;
  className?: string;
}) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const choose = (next: T) => {
    if (next !== value) onValueChange(next);
  };
  const onKeyDown = (event: ReactKeyboardEvent, index: number) => {
    const step =
      event.key === "ArrowRight" || event.key === "ArrowDown"
        ? 1
        : event.key === "ArrowLeft" || event.key === "ArrowUp"
          ? -1
          : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = (index + step + items.length) % items.length;
    refs.current[next]?.focus();
    choose(items[next].value);
  };
  return (
    <div
      role="radiogroup"
      aria-label={label}
      className={cn("flex w-full rounded-md border bg-secondary p-1", className)}
    >
      {items.map((item, index) => {
        const selected = item.value === value;
        return (
          <button
            key={item.value}
            ref={(node) => void (refs.current[index] = node)}
            type="button"
            role="radio"
            aria-checked={selected}
            tabIndex={selected ? 0 : -1}
            data-state={selected ? "on" : "off"}
            onClick={() => choose(item.value)}
            onKeyDown={(event) => onKeyDown(event, index)}
            className={cn(
              "inline-flex h-8 flex-1 items-center justify-center gap-2 rounded-[calc(var(--radius)-4px)] text-sm font-medium",
              "outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background",
              selected ? "bg-background text-foreground shadow-sm" : "text-muted-foreground hover:text-foreground",
            )}
          >
            {item.icon}
            {item.label}
          </button>
        );
      })}
    </div>
  );
}

export function Switch({
  id,
  checked,
  disabled,
  onCheckedChange,
  label,
}: {
  id?: string;
  checked: boolean;
  disabled?: boolean;
  onCheckedChange(checked: boolean): void;
  label?: string;
}) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      data-state={checked ? "checked" : "unchecked"}
      onClick={() => onCheckedChange(!checked)}
      className={cn(
        "inline-flex h-5 w-9 shrink-0 items-center rounded-full border border-transparent p-0.5 shadow-xs transition-colors",
        "outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background disabled:cursor-not-allowed disabled:opacity-50",
        checked ? "bg-primary" : "bg-switch-off",
      )}
    >
      <span
        className={cn(
          "block size-4 rounded-full bg-background shadow-sm transition-transform",
          checked ? "translate-x-4" : "translate-x-0",
        )}
      />
    </button>
  );
}

// A tooltip shown at once on hover or keyboard focus of its trigger.
export function Tooltip({ text, children }: { text: string; children: ReactNode }) {
  return (
    <span className="group relative inline-flex">
      {children}
      <span
        role="tooltip"
        className="pointer-events-none absolute top-full right-0 z-50 mt-1.5 hidden whitespace-nowrap rounded-md bg-primary px-2.5 py-1 text-xs text-primary-foreground group-focus-within:block group-hover:block"
      >
        {text}
      </span>
    </span>
  );
}

// A panel that opens under its trigger; Escape and a click outside close it.
export function Popover({
  open,
  onOpenChange,
  trigger,
  children,
  className,
  id,
  label,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  trigger: ReactNode;
  children: ReactNode;
  className?: string;
  // The panel's id (for the trigger's aria-controls) and its accessible name.
  id: string;
  label: string;
}) {
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent | MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) onOpenChange(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      onOpenChange(false);
      // The trigger's own control: the wrapper around it takes no focus.
      const wrapper = root.current?.querySelector<HTMLElement>("[data-popover-trigger]");
      (wrapper?.querySelector<HTMLElement>("button, [tabindex]") ?? wrapper)?.focus();
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, onOpenChange]);
  return (
    <div ref={root} className="relative">
      <div data-popover-trigger>{trigger}</div>
      {open && (
        <div
          id={id}
          role="dialog"
          aria-label={label}
          className={cn(
            "absolute top-full right-0 z-50 mt-1 rounded-md border bg-popover text-popover-foreground shadow-md",
            className,
          )}
        >
          {children}
        </div>
      )}
    </div>
  );
}

// How well text matches a search: 0 when it does not, higher for closer matches. The letters of
// the search must appear in order; consecutive letters, word starts and an early start score more.
export function fuzzyScore(text: string, search: string): number {
  const query = search.trim().toLowerCase();
  if (query === "") return 1;
  const hay = text.toLowerCase();
  if (hay.includes(query)) return 2 + (hay.startsWith(query) ? 1 : 0) + 1 / (1 + hay.indexOf(query));
  let score = 0;
  let from = 0;
  let previous = -2;
  for (const letter of query) {
    if (letter === " ") continue;
    const at = hay.indexOf(letter, from);
    if (at < 0) return 0;
    score += at === previous + 1 ? 0.1 : 0.02;
    if (at === 0 || /[\s\-_()[\]]/.test(hay[at - 1])) score += 0.05;
    previous = at;
    from = at + 1;
  }
  return Math.min(score, 1);
}

export interface CommandItem {
  key: string;
  label: string;
  selected: boolean;
  onSelect(): void;
}

// A search field over a list of items; arrow keys move through the matching items and Enter
// chooses one. Matches are ordered by how well they match; with no search, in the given order.
export function CommandList({
  placeholder,
  empty,
  items,
  label,
}: {
  placeholder: string;
  empty: string;
  items: ReadonlyArray<CommandItem>;
  label: string;
}) {
  const [search, setSearch] = useState("");
  // The chosen item is where the keyboard starts.
  const [active, setActive] = useState(() =>
    Math.max(
      0,
      items.findIndex((item) => item.selected),
    ),
  );
  const listId = useId();
  const matches = useMemo(() => {
    const scored = items
      .map((item, index) => ({ item, index, score: fuzzyScore(item.label, search) }))
      .filter((entry) => entry.score > 0);
    if (search.trim() !== "") scored.sort((a, b) => b.score - a.score || a.index - b.index);
    return scored.map((entry) => entry.item);
  }, [items, search]);
  const current = Math.min(active, Math.max(matches.length - 1, 0));

  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (matches.length === 0) return;
      const step = event.key === "ArrowDown" ? 1 : -1;
      setActive((current + step + matches.length) % matches.length);
    } else if (event.key === "Enter") {
      event.preventDefault();
      matches[current]?.onSelect();
    }
  };

  return (
    <div className="flex flex-col">
      <input
        // The search field opens on the user's click and takes the typing at once.
        // oxlint-disable-next-line jsx-a11y/no-autofocus
        autoFocus
        role="combobox"
        aria-label={placeholder.replace(/\.+$/, "")}
        aria-expanded
        aria-controls={listId}
        aria-activedescendant={matches[current] ? `${listId}-${current}` : undefined}
        value={search}
        placeholder={placeholder}
        onChange={(event) => {
          setSearch(event.target.value);
          setActive(0);
        }}
        onKeyDown={onKeyDown}
        className="h-9 w-full border-b bg-transparent px-3 text-sm outline-none placeholder:text-muted-foreground"
      />
      <div id={listId} role="listbox" aria-label={label} className="max-h-64 overflow-y-auto p-1">
        {matches.length === 0 ? (
          <p className="py-6 text-center text-sm text-muted-foreground">{empty}</p>
        ) : (
          matches.map((item, index) => (
            // The focus stays in the search field: the arrow keys and Enter choose an option
            // there (aria-activedescendant), and a click is the pointer's way to the same.
            // oxlint-disable-next-line jsx-a11y/interactive-supports-focus, jsx-a11y/click-events-have-key-events
            <div
              key={item.key}
              id={`${listId}-${index}`}
              role="option"
              aria-selected={item.selected}
              data-active={index === current}
              onMouseEnter={() => setActive(index)}
              onClick={item.onSelect}
              className={cn(
                "flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm select-none",
                index === current && "bg-accent text-accent-foreground",
              )}
            >
              <span className="flex size-4 shrink-0 items-center justify-center" aria-hidden>
                {item.selected && <CheckIcon className="size-4" />}
              </span>
              <span className="truncate" title={item.label}>
                {item.label}
              </span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
