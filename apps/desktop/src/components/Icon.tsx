import { ICONS, type IconName, type IconShape } from './icons';

export interface IconProps {
  name: IconName;
  size?: number;
  label?: string;
  className?: string;
}

function shape(s: IconShape, index: number) {
  switch (s.kind) {
    case 'path':
      return <path key={index} d={s.d} />;
    case 'circle':
      return <circle key={index} cx={s.cx} cy={s.cy} r={s.r} />;
    case 'rect':
      return <rect key={index} x={s.x} y={s.y} width={s.width} height={s.height} rx={s.rx} />;
  }
}

/** An inline line icon; hidden from assistive technology unless it has a label. */
export function Icon({ name, size = 18, label, className }: IconProps) {
  const shapes: readonly IconShape[] = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : [];
  const a11y = label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true as const };
  return (
    <svg
      className={className ? `icon ${className}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      focusable="false"
      {...a11y}
    >
      {shapes.map(shape)}
    </svg>
  );
}

export type { IconName };
