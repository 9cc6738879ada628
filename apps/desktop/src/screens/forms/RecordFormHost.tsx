import type { Department, RecordView } from '../../api/types';
import { ObservationForm, VitalSignsForm } from './MeasurementForms';
import { AllergyForm, ConditionForm, EncounterForm, MedicationForm, NoteForm, TriageForm } from './RecordForms';
import type { RecordFormProps } from './RecordFormFrame';

export type RecordFormKind =
  'vitals' | 'lab' | 'condition' | 'allergy' | 'medication' | 'note' | 'encounter' | 'triage';

export type RecordFormRequest =
  { mode: 'add'; form: RecordFormKind; now: Date } | { mode: 'amend'; view: RecordView; now: Date };

export interface RecordFormHostProps {
  patientId: string;
  department: Department;
  request: RecordFormRequest;
  onSaved: (views: RecordView[]) => void;
  onClose: () => void;
}

const FORMS: Readonly<Record<RecordFormKind, (props: RecordFormProps) => JSX.Element>> = {
  vitals: VitalSignsForm,
  lab: ObservationForm,
  condition: ConditionForm,
  allergy: AllergyForm,
  medication: MedicationForm,
  note: NoteForm,
  encounter: EncounterForm,
  triage: TriageForm,
};

/** Picks the form of a request: by name when adding, by the record's kind when amending. */
export function RecordFormHost({ patientId, department, request, onSaved, onClose }: RecordFormHostProps) {
  const amend = request.mode === 'amend' ? request.view : null;
  let kind: RecordFormKind | null;
  if (request.mode === 'add') kind = request.form;
  else kind = request.view.record.kind === 'observation' ? 'lab' : (request.view.record.kind as RecordFormKind);
  const Form = kind !== null && Object.prototype.hasOwnProperty.call(FORMS, kind) ? FORMS[kind] : null;
  if (!Form) return null;
  return (
    <Form
      patientId={patientId}
      department={department}
      amend={amend}
      now={request.now}
      onSaved={onSaved}
      onClose={onClose}
    />
  );
}
