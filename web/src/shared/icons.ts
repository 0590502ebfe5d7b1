// The icons the dashboard and the wizard show, by what they show.
export {
  Check as CheckIcon,
  AlertCircle as AlertIcon,
  ExternalLink as ExternalLinkIcon,
  CircleCheck as CircleCheckIcon,
  Info as InfoIcon,
  Keyboard as KeyboardIcon,
  LoaderCircle as LoaderIcon,
  Mic as MicIcon,
  Pen as PenIcon,
  X as CrossIcon,
  ChevronLeft as ChevronLeftIcon,
  ChevronRight as ChevronRightIcon,
} from "lucide-react";
