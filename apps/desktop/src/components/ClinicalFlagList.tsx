import type { ClinicalFlags } from '../api/types';
import { useTranslator } from '../i18n';
import { TriageBadge } from './badges';
import { Icon } from './Icon';

/** True when the flags hold anything the full flag list would show. */
export function hasClinicalFlags(flags: ClinicalFlags): boolean {
  return (
    flags.triage !== null ||
    flags.allergyCount > 0 ||
    flags.criticalMedicationCount > 0 ||
    flags.activeConditionCount > 0 ||
    flags.admitted
  );
}

/** A patient's clinical flags as badges; the compact form leaves out conditions and admission. */
export function ClinicalFlagList({ flags, compact = false }: { flags: ClinicalFlags; compact?: boolean }) {
  const tr = useTranslator();
  const highRisk = tr.t('patients.highRiskAllergy');
  return (
    <span className="flag-list">
      {flags.triage !== null && <TriageBadge category={flags.triage} />}
      {flags.allergyCount > 0 &&
        (flags.highRiskAllergy ? (
          <span className="badge badge-danger" title={highRisk}>
            <Icon name="alertOctagon" size={14} />
            {tr.tp('flags.allergies', flags.allergyCount)}
            <span className="sr-only"> — {highRisk}</span>
          </span>
        ) : (
          <span className="badge badge-warning">
            <Icon name="alertTriangle" size={14} />
            {tr.tp('flags.allergies', flags.allergyCount)}
          </span>
        ))}
      {flags.criticalMedicationCount > 0 && (
        <span className="badge badge-warning">
          <Icon name="pill" size={14} />
          {tr.tp('flags.criticalMeds', flags.criticalMedicationCount)}
        </span>
      )}
      {!compact && flags.activeConditionCount > 0 && (
        <span className="badge">{tr.tp('flags.conditions', flags.activeConditionCount)}</span>
      )}
      {!compact && flags.admitted && <span className="badge badge-accent">{tr.t('patients.admitted')}</span>}
    </span>
  );
}
