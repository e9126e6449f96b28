-- Deleting a task deletes its thoughts.
ALTER TABLE morvalens.thoughts DROP CONSTRAINT thoughts_task_fk;
ALTER TABLE morvalens.thoughts ADD CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
    REFERENCES morvalens.tasks (task_id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
