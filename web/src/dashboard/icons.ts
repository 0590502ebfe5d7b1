// The icons only the dashboard shows, by what they show.
export {
  ChevronsUpDown as UpDownChevronIcon,
  CircleAlert as AlertIcon,
  Keyboard as KeyboardIcon,
  RefreshCw as CircularArrowsIcon,
  Rocket as RocketIcon,
  RotateCcw as RetryIcon,
  ToggleLeft as SwitchIcon,
  Trash2 as BinIcon,
  TriangleAlert as WarningIcon,
  Workflow as WorkflowIcon,
} from "lucide-react";
