import { useId, type InputHTMLAttributes, type ReactNode } from 'react';

function classes(base: string, extra?: string): string {
  return extra ? `${base} ${extra}` : base;
}

/** The accessibility attributes a control gets from its hint and its error. */
export function describedBy(
  id: string,
  hint?: ReactNode,
  error?: ReactNode,
): { 'aria-describedby'?: string; 'aria-invalid'?: true } {
  const ids: string[] = [];
  if (hasContent(hint)) ids.push(`${id}-hint`);
  if (hasContent(error)) ids.push(`${id}-error`);
  const attrs: { 'aria-describedby'?: string; 'aria-invalid'?: true } = {};
  if (ids.length > 0) attrs['aria-describedby'] = ids.join(' ');
  if (hasContent(error)) attrs['aria-invalid'] = true;
  return attrs;
}

function hasContent(node: ReactNode): boolean {
  return node !== undefined && node !== null && node !== false && node !== '';
}

export interface FieldFrameProps {
  id: string;
  label: ReactNode;
  error?: ReactNode;
  hint?: ReactNode;
  className?: string;
  control: ReactNode;
}

/** Label, control, hint and error of one form field. */
export function FieldFrame({ id, label, error, hint, className, control }: FieldFrameProps) {
  return (
    <div className={classes('field', className)}>
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      {control}
      {hasContent(hint) && (
        <span className="field-hint" id={`${id}-hint`}>
          {hint}
        </span>
      )}
      {hasContent(error) && (
        <span className="field-error" id={`${id}-error`}>
          {error}
        </span>
      )}
    </div>
  );
}

type ControlAttributes = { id: string } & ReturnType<typeof describedBy>;

interface FramedProps {
  label: ReactNode;
  error?: ReactNode;
  hint?: ReactNode;
  className?: string;
  /** Draws the control with its id and its described-by attributes. */
  control: (attributes: ControlAttributes) => ReactNode;
}

/** A `FieldFrame` around a control with an id of its own and the described-by rule. */
function Framed({ label, error, hint, className, control }: FramedProps) {
  const id = useId();
  return (
    <FieldFrame
      id={id}
      label={label}
      error={error}
      hint={hint}
      className={className}
      control={control({ id, ...describedBy(id, hint, error) })}
    />
  );
}

type PassedInputAttributes = Omit<
  InputHTMLAttributes<HTMLInputElement>,
  'value' | 'onChange' | 'type' | 'autoComplete' | 'className' | 'id'
>;

export interface TextFieldProps extends PassedInputAttributes {
  label: ReactNode;
  value: string;
  onChange: (value: string) => void;
  error?: ReactNode;
  hint?: ReactNode;
  className?: string;
  type?: string;
  autoComplete?: string;
}

export function TextField({
  label,
  value,
  onChange,
  error,
  hint,
  className,
  type = 'text',
  autoComplete = 'off',
  ...rest
}: TextFieldProps) {
  return (
    <Framed
      label={label}
      error={error}
      hint={hint}
      className={className}
      control={(attributes) => (
        <input
          {...rest}
          className="input"
          type={type}
          autoComplete={autoComplete}
          spellCheck={false}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          // The web view fills an empty date field with a faint sample date (today's), which
          // reads as a value: the style sheet hides it while the field is empty and not edited.
          data-empty={DATE_TYPES.has(type) && value === '' ? '' : undefined}
          {...attributes}
        />
      )}
    />
  );
}

const DATE_TYPES = new Set(['date', 'datetime-local', 'time', 'month', 'week']);

export interface TextAreaFieldProps {
  label: ReactNode;
  value: string;
  onChange: (value: string) => void;
  error?: ReactNode;
  hint?: ReactNode;
  className?: string;
  rows?: number;
  placeholder?: string;
}

export function TextAreaField({
  label,
  value,
  onChange,
  error,
  hint,
  className,
  rows,
  placeholder,
}: TextAreaFieldProps) {
  return (
    <Framed
      label={label}
      error={error}
      hint={hint}
      className={className}
      control={(attributes) => (
        <textarea
          className="textarea"
          rows={rows}
          placeholder={placeholder}
          autoComplete="off"
          spellCheck={false}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          {...attributes}
        />
      )}
    />
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectFieldProps {
  label: ReactNode;
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  error?: ReactNode;
  hint?: ReactNode;
  className?: string;
  placeholder?: string;
}

export function SelectField({
  label,
  value,
  options,
  onChange,
  error,
  hint,
  className,
  placeholder,
}: SelectFieldProps) {
  return (
    <Framed
      label={label}
      error={error}
      hint={hint}
      className={className}
      control={(attributes) => (
        <select
          className="select"
          value={value}
          onChange={(e) => {
            const chosen = e.target.value;
            onChange(options.some((o) => o.value === chosen) ? chosen : '');
          }}
          {...attributes}
        >
          {placeholder !== undefined && <option value="">{placeholder}</option>}
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    />
  );
}

export interface CheckboxFieldProps {
  label: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  hint?: ReactNode;
  className?: string;
}

export function CheckboxField({ label, checked, onChange, hint, className }: CheckboxFieldProps) {
  const id = useId();
  return (
    <div className={classes('checkbox', className)}>
      <input
        id={id}
        type="checkbox"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
        {...(hasContent(hint) ? { 'aria-describedby': `${id}-hint` } : {})}
      />
      <div className="stack-s">
        <label htmlFor={id}>{label}</label>
        {hasContent(hint) && (
          <span className="field-hint" id={`${id}-hint`}>
            {hint}
          </span>
        )}
      </div>
    </div>
  );
}
