export { Icon, type IconProps } from './Icon';
export { ICONS, ICON_NAMES, type IconName } from './icons';
export { TriageBadge, SignatureStatus, RangeFlagBadge } from './badges';
export { LoadingState } from './LoadingState';
export {
  ToastProvider,
  useToast,
  TOAST_LIFETIME_MS,
  MAX_TOASTS,
  type Toast,
  type ToastKind,
  type ShowToast,
  type ToastText,
} from './Toast';
export {
  FieldFrame,
  TextField,
  TextAreaField,
  SelectField,
  CheckboxField,
  describedBy,
  type SelectOption,
} from './fields';
export { Dialog, type DialogProps } from './Dialog';
export { useActivityReporter, ACTIVITY_REPORT_INTERVAL_MS } from './useActivityReporter';
