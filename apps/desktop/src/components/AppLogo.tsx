export interface AppLogoProps {
  /** Width and height in pixels. */
  size: number;
  /** The lower block slides down: the vault opens. */
  open?: boolean;
  /** The accessible name; null makes the logo decorative. */
  label?: string | null;
  className?: string;
}

// A band across the top (0 to 130) and a block below it (150 to 360), with the
// strokes of an H cut into them: the band stays solid along its top edge and
// the block along its foot.
const BAND = 'M0 0H360V130H250V64H210V130H150V64H110V130H0Z';
const BLOCK = 'M0 150H110V232H150V150H210V232H250V150H360V360H0Z';

/** The product's mark, drawn in the current text colour. */
export function AppLogo({ size, open = false, label = 'Halvorium', className }: AppLogoProps) {
  const classes = ['logo'];
  if (open) classes.push('logo-open');
  if (className) classes.push(className);
  const a11y = label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true as const };
  return (
    <svg className={classes.join(' ')} width={size} height={size} viewBox="0 0 360 360" focusable="false" {...a11y}>
      <path d={BAND} />
      <path className="logo-bottom" d={BLOCK} />
    </svg>
  );
}
