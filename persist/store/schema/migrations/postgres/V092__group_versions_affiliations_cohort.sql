-- Affiliations groups keep their superseded versions too: the cohort check admits them.
ALTER TABLE morvalens.federation_group_versions DROP CONSTRAINT IF EXISTS federation_group_versions_cohort_check;
ALTER TABLE morvalens.federation_group_versions ADD CONSTRAINT federation_group_versions_cohort_check
    CHECK (cohort IN ('family', 'community', 'affiliations'));
